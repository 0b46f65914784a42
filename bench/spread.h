// The median and range of a benchmark's repeated figures.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

// `ok` is false when there are no figures or one is negative or not a number (a failed run).
struct Spread {
  bool ok = false;
  double median = 0, low = 0, high = 0;
};

inline Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  for (double x : v) {
    if (!(x >= 0)) return s;
  }
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.low = v.front();
  s.high = v.back();
  s.ok = true;
  return s;
}

}  // namespace bench
