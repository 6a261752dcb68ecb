#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace testing_support {

// A benchmark figure set against its goal, for the summary table scripts/bench prints at the
// end of a run: each call appends one line (label, figure, value, comparison, bound) to the
// file named by TOVIN_BENCH_GOALS, and does nothing when that is unset. The figure is one of
// the benchmark's counters; `label` names the benchmark case ("Diarization/60/real-size").
enum class Goal { atMost, atLeast };

inline void recordGoal(const benchmark::State& state, const std::string& label, const std::string& figure, Goal goal,
                       double bound) {
  const char* file = std::getenv("TOVIN_BENCH_GOALS");
  if (file == nullptr || *file == '\0') return;
  const auto counter = state.counters.find(figure);
  if (counter == state.counters.end()) return;
  std::ofstream(file, std::ios::app) << label << '\t' << figure << '\t' << counter->second.value << '\t'
                                     << (goal == Goal::atMost ? "<=" : ">=") << '\t' << bound << '\n';
}

}  // namespace testing_support
