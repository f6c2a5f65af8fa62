// What the benchmark programs compute from their runs: milliseconds of a steady-clock span, and
// the median of a set of runs (a noisy machine's outliers move it least).
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace os2bench {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace os2bench
