#pragma once

#include <cstdio>
#include <string>

// One machine-readable line per measured figure, which scripts/run-benchmarks gathers into one table:
//   BENCH-RESULT<TAB>metric<TAB>ours<TAB>reference<TAB>unit<TAB>goal
// `reference` is the figure of the reference measured in the same run; `goal` is the largest acceptable
// ratio ours/reference, or 0 where the figure is reported without a goal.
inline void print_bench_result(const std::string& metric, double ours, double reference, const std::string& unit,
                               double goal)
{
    std::printf("BENCH-RESULT\t%s\t%.6g\t%.6g\t%s\t%.6g\n", metric.c_str(), ours, reference, unit.c_str(), goal);
    std::fflush(stdout);
}
