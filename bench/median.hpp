// The middle of a benchmark's figures, which every benchmark reports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vantor::bench {

// 0 for no figures; the mean of the middle two for an even count.
inline double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace vantor::bench
