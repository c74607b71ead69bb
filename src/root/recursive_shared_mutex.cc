#include "root/recursive_shared_mutex.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "root/exceptions.h"

namespace qel::threading {
namespace {

namespace p = qel::platform;

constexpr std::uint32_t kNoWriter = 0xFFFFFFFF;
std::atomic<std::uint32_t> g_wait_slice_ms{5000};
std::atomic<testing::wait_observer> g_wait_observer{nullptr};

void wait_slice(p::HANDLE event, testing::wait_reason reason) {
  if (const auto observer = g_wait_observer.load()) observer(reason);
  p::WaitForSingleObject(event, testing::wait_slice_ms());
}

class section_guard {
 public:
  explicit section_guard(p::CRITICAL_SECTION& section) : section_(&section) { p::EnterCriticalSection(section_); }
  section_guard(const section_guard&) = delete;
  section_guard& operator=(const section_guard&) = delete;
  ~section_guard() { release(); }
  void release() {
    if (section_ != nullptr) p::LeaveCriticalSection(std::exchange(section_, nullptr));
  }

 private:
  p::CRITICAL_SECTION* section_;
};

p::HANDLE create_event(bool manual_reset, bool signalled) {
  p::HANDLE event =
      p::CreateEventW(nullptr, manual_reset ? p::TRUE : p::FALSE, signalled ? p::TRUE : p::FALSE, nullptr);
  if (event == nullptr) throw std::bad_alloc();
  return event;
}

std::uint32_t current_thread() { return p::GetCurrentThreadId(); }

}  // namespace

namespace testing {
#if QEL_TEST_HOOKS
void set_wait_slice_ms(std::uint32_t milliseconds) { g_wait_slice_ms.store(milliseconds); }
#endif  // QEL_TEST_HOOKS
std::uint32_t wait_slice_ms() { return g_wait_slice_ms.load(); }
#if QEL_TEST_HOOKS
void set_wait_observer(wait_observer observer) { g_wait_observer.store(observer); }
#endif  // QEL_TEST_HOOKS
}  // namespace testing

recursive_shared_mutex::recursive_shared_mutex()
    : writer_(kNoWriter), readers_gone_(create_event(false, false)), writer_released_(create_event(true, true)) {
  p::InitializeCriticalSection(&section_);
}

recursive_shared_mutex::~recursive_shared_mutex() {
  p::CloseHandle(readers_gone_);
  p::CloseHandle(writer_released_);
  p::DeleteCriticalSection(&section_);
}

bool recursive_shared_mutex::is_reader(std::uint32_t thread) const {
  return std::find(readers_.begin(), readers_.end(), thread) != readers_.end();
}

// Called under the critical section, which it leaves before waiting; a signal missed between
// the reset and the wait delays the caller by one slice at most.
void recursive_shared_mutex::wait_for_writer_release() {
  p::ResetEvent(writer_released_);
  p::LeaveCriticalSection(&section_);
  wait_slice(writer_released_, testing::wait_reason::writer_release);
}

void recursive_shared_mutex::lock_shared() {
  const std::uint32_t self = current_thread();
  for (;;) {
    p::EnterCriticalSection(&section_);
    if (writer_ == self || writer_ == kNoWriter || is_reader(self)) break;
    wait_for_writer_release();
  }
  readers_.push_back(self);
  p::LeaveCriticalSection(&section_);
}

void recursive_shared_mutex::unlock_shared() {
  const std::uint32_t self = current_thread();
  section_guard guard(section_);
  auto entry = std::find(readers_.begin(), readers_.end(), self);
  if (entry == readers_.end()) return;
  *entry = readers_.back();  // the order of entries is not kept
  readers_.pop_back();
  // Only a writer waits for the readers to go, and it becomes the writer (under the section)
  // before it looks at them: with no writer nobody needs the event.
  if (readers_.empty() && writer_ != kNoWriter) p::SetEvent(readers_gone_);
}

bool recursive_shared_mutex::held_shared_by_this_thread() const {
  const std::uint32_t self = current_thread();
  section_guard guard(section_);
  return is_reader(self);
}

void recursive_shared_mutex::try_set_exclusive_mode(std::uint32_t self) {
  for (;;) {
    p::EnterCriticalSection(&section_);
    if (writer_ == self) {
      ++writer_count_;
      break;
    }
    if (is_reader(self)) {
      p::LeaveCriticalSection(&section_);
      throw exceptions::error(
          "qel::threading::recursive_shared_mutex::try_set_exclusive_mode: writer lock is not enabled when thread "
          "holds reader lock.");
    }
    if (writer_ == kNoWriter) {
      writer_ = self;
      writer_count_ = 1;
      break;
    }
    wait_for_writer_release();
  }
  p::LeaveCriticalSection(&section_);
}

// While the writer waits here new readers wait for it (the writer is set); readers that
// already hold the lock may take it again.
void recursive_shared_mutex::wait_for_readers() {
  for (;;) {
    {
      section_guard guard(section_);
      if (writer_count_ > 1 || readers_.empty()) return;
    }
    wait_slice(readers_gone_, testing::wait_reason::readers_gone);
  }
}

void recursive_shared_mutex::lock() {
  try_set_exclusive_mode(current_thread());
  wait_for_readers();
}

void recursive_shared_mutex::unlock() {
  section_guard guard(section_);
  if (--writer_count_ < 1) {
    writer_ = kNoWriter;
    p::SetEvent(writer_released_);
    p::SetEvent(readers_gone_);
  }
}

}  // namespace qel::threading
