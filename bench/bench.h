// What the benchmark programs share: their one argument and the median of their figures.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

// The number of readings from "prog [N]": 3 without an argument; 0 (after a usage line on
// stderr) when the argument is not a whole number from 1 to 1000.
inline long ReadingCount(int argc, char** argv) {
  if (argc == 1) return 3;
  char* end = nullptr;
  const long n = std::strtol(argv[1], &end, 10);
  if (argc > 2 || end == argv[1] || *end != '\0' || n < 1 || n > 1000) {
    std::fprintf(stderr, "usage: %s [N]   (1 <= N <= 1000, default 3)\n", argv[0]);
    return 0;
  }
  return n;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
