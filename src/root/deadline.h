// The steady clock's reading and deadlines on it, for waits given in microseconds with the
// largest value (no_time_limit) standing for no limit. A wait that runs in several steps asks its
// deadline how much time is left before each step; the system clock may be set back or forth
// meanwhile without changing that.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace qel::root {

using steady_clock = std::chrono::steady_clock;

// Microseconds that stand for no limit.
inline constexpr std::int64_t no_time_limit = std::numeric_limits<std::int64_t>::max();

// The steady clock in nanoseconds since its epoch: stamps whose differences are durations.
inline std::int64_t steady_nanoseconds(steady_clock::time_point now = steady_clock::now()) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

class deadline {
 public:
  // `microseconds` after `now`: no_time_limit, or a span beyond what the clock can count, sets no
  // limit; 0 or less has passed at once.
  explicit deadline(std::int64_t microseconds, steady_clock::time_point now = steady_clock::now()) {
    const std::int64_t start = steady_nanoseconds(now);
    if (microseconds == no_time_limit || microseconds > (no_time_limit - start) / 1000) return;
    limited_ = true;
    end_ = start + (microseconds > 0 ? microseconds * 1000 : 0);
  }

  // Whole microseconds left: no_time_limit without a limit, 0 once passed or when less than one
  // is left.
  std::int64_t remaining_microseconds(steady_clock::time_point now = steady_clock::now()) const {
    if (!limited_) return no_time_limit;
    const std::int64_t current = steady_nanoseconds(now);
    return current >= end_ ? 0 : (end_ - current) / 1000;
  }

  bool passed(steady_clock::time_point now = steady_clock::now()) const {
    return limited_ && steady_nanoseconds(now) >= end_;
  }

 private:
  bool limited_ = false;
  std::int64_t end_ = 0;  // nanoseconds on the steady clock; meaningful when limited_
};

}  // namespace qel::root
