#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

namespace testing_support {

// A benchmark figure set against its goal, for the summary table scripts/bench prints at the
// end of a run: each call appends one line (label, figure, value, comparison, bound) to the
// file named by TOVIN_BENCH_GOALS, and does nothing when that is unset. The figure is one of
// the benchmark's counters; `label` names the benchmark case ("Diarization/60/real-size").
// A goal whose figure the benchmark does not report is a mistake in the benchmark: it is said on
// standard error and recorded with the value "missing", which the summary counts as a goal
// missed, naming the case and the figure.
enum class Goal { atMost, atLeast };

inline void recordGoal(const benchmark::State& state, const std::string& label, const std::string& figure, Goal goal,
                       double bound) {
  const auto counter = state.counters.find(figure);
  const bool reported = counter != state.counters.end();
  if (!reported) {
    // Once per goal, though Google Benchmark calls a benchmark several times.
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> said;
    std::lock_guard lock(mutex);
    if (said.emplace(label, figure).second) {
      std::cerr << "benchmark goal of " << label << " names the figure '" << figure
                << "', which the benchmark does not report\n";
    }
  }
  const char* file = std::getenv("TOVIN_BENCH_GOALS");
  if (file == nullptr || *file == '\0') return;
  std::ofstream line(file, std::ios::app);
  line << label << '\t' << figure << '\t';
  if (reported) {
    line << counter->second.value;
  } else {
    line << "missing";
  }
  line << '\t' << (goal == Goal::atMost ? "<=" : ">=") << '\t' << bound << '\n';
}

}  // namespace testing_support
