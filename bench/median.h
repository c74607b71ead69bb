// The median of a benchmark's rounds (the upper one of an even count; 0 without rounds).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qel::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace qel::bench
