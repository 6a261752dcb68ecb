// Vocabulary boosting's three hot paths, each read against a bare baseline run in the same
// program (thread CPU time, so other work on a shared machine does not skew the ratios):
//
// - CtcWordSpotMultiple/minutes: 1000 keywords of 3 to 10 tokens searched over 10 min and 1 h
//   of CTC frames (1025 columns) with one reused workspace, against a bare loop of the same
//   recurrence on the dp values alone (same reused rows). Goal: "over_bare" within 2.
// - SpotterMatrix/minutes: the keyword spotter's log-probability matrix of 10 min and 1 h of
//   audio through trivial models (the scripted set: a strided copy and a table lookup), against
//   a bare log-softmax of the same number of values. Goal: "over_bare" within 1.5; "extra_MiB"
//   is the peak resident memory beyond the matrix itself, which must not grow with length.
// - RescoringPass/terms: the rescoring pass over 1500 transcript words with 10, 100 and 1000
//   one-word terms, against bare Levenshtein distances of the same (word, form) pairs, both
//   pre-split into characters. Goal: "over_bare" within 2.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Tessaro/Shared/StringUtils.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/CtcModelBuilder.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using testing_support::threadSeconds;
using testing_support::threadSecondsPerCall;
using tessaro::CtcDPAlgorithm;
using tessaro::CtcLogProbs;

constexpr std::size_t columns = 1025;
constexpr double framesPerMinute = 60.0 / 0.08;

CtcLogProbs randomMatrix(std::size_t frames, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-20.0f, 0.0f);
  CtcLogProbs logProbs(frames, std::vector<float>(columns));
  for (auto& row : logProbs) {
    for (float& entry : row) entry = value(generator);
  }
  return logProbs;
}

std::vector<std::vector<std::int64_t>> randomKeywords(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::vector<std::int64_t>> keywords(count);
  for (auto& keyword : keywords) {
    keyword.resize(3 + generator() % 8);
    for (auto& token : keyword) token = static_cast<std::int64_t>(generator() % (columns - 1));
  }
  return keywords;
}

// The recurrence on dp values only, over reused rows: what the search cannot do with less.
float bareRecurrence(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& tokens, std::vector<float>& previous,
                     std::vector<float>& current) {
  const std::size_t k = tokens.size();
  previous.assign(k + 1, CtcDPAlgorithm::unreachable);
  current.assign(k + 1, CtcDPAlgorithm::unreachable);
  previous[0] = current[0] = 0;
  for (const auto& frame : logProbs) {
    for (std::size_t j = 0; j < k; ++j) {
      const float p = frame[static_cast<std::size_t>(tokens[j])];
      const float placed = std::max(previous[j] + p, p + previous[j + 1]);
      current[j + 1] = placed > previous[j + 1] ? placed : previous[j + 1];
    }
    std::swap(previous, current);
  }
  return previous[k];
}

void CtcWordSpotMultiple(benchmark::State& state) {
  const auto logProbs = randomMatrix(static_cast<std::size_t>(state.range(0) * framesPerMinute), 7);
  const auto keywords = randomKeywords(1000, 11);
  std::vector<float> previous, current;
  const double bare = threadSecondsPerCall(1, [&] {
    float sum = 0;
    for (const auto& keyword : keywords) sum += bareRecurrence(logProbs, keyword, previous, current);
    benchmark::DoNotOptimize(sum);
  }, 0);
  CtcDPAlgorithm::Workspace workspace;
  double measured = 0;
  for (auto _ : state) {
    const double start = threadSeconds();
    std::size_t found = 0;
    for (const auto& keyword : keywords) {
      found += CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, true, workspace).size();
    }
    benchmark::DoNotOptimize(found);
    measured = threadSeconds() - start;
  }
  state.counters["search_s"] = measured;
  state.counters["bare_s"] = bare;
  state.counters["over_bare"] = measured / bare;
}
BENCHMARK(CtcWordSpotMultiple)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

double residentMiB() { return static_cast<double>(testing_support::residentKiB()) / 1024; }

void SpotterMatrix(benchmark::State& state) {
  const testing_support::TemporaryFolder folder;
  std::vector<testing_support::CtcModelBuilder::Piece> pieces;
  for (std::size_t i = 0; i + 1 < columns; ++i) pieces.push_back({std::string("p").append(std::to_string(i)), -1});
  testing_support::CtcModelBuilder builder(pieces);
  for (int code = 1; code < 100; ++code) builder.addPeak(code * 7, 0.0f, -5.0f - static_cast<float>(code % 3));
  builder.writeModelSet(folder.path());
  const tessaro::CtcKeywordSpotter spotter(tessaro::CtcModels::loadDirect(folder.path(), tessaro::CtcModelVariant::ctc110m),
                                           static_cast<std::int64_t>(columns - 1));
  // Coded audio: every 1280-sample block one of the scripted codes.
  const auto samples = static_cast<std::size_t>(state.range(0) * 60 * 16000);
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] = static_cast<float>((i / 1280) % 100) / 128.0f;

  double measured = 0, extra = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    testing_support::resetPeakResident();  // first: it returns free memory, which lowers the resident figure
    const double before = residentMiB();
    const double start = threadSeconds();
    const auto result = spotter.computeLogProbs(audio);
    measured = threadSeconds() - start;
    frames = result.logProbs.size();
    const double matrix = static_cast<double>(frames * (columns * sizeof(float) + sizeof(std::vector<float>))) / (1 << 20);
    extra = testing_support::peakResidentMiB() - before - matrix;
  }
  // The same number of values through a bare log-softmax, row by row into reused rows.
  std::vector<float> raw(columns), row(columns);
  for (std::size_t v = 0; v < columns; ++v) raw[v] = -static_cast<float>(v % 17);
  const double bare = threadSecondsPerCall(1, [&] {
    for (std::size_t t = 0; t < frames; ++t) {
      raw[t % columns] += 1e-3f;
      const float maximum = *std::max_element(raw.begin(), raw.end());
      float sum = 0;
      for (const float value : raw) sum += std::exp(value - maximum);
      const float logSum = std::log(sum);
      for (std::size_t v = 0; v < columns; ++v) row[v] = (raw[v] - maximum) - logSum;
      benchmark::DoNotOptimize(row.data());
    }
  }, 0);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["matrix_s"] = measured;
  state.counters["bare_s"] = bare;
  state.counters["over_bare"] = measured / bare;
  state.counters["extra_MiB"] = extra;
  const std::string label = std::string("SpotterMatrix/").append(std::to_string(state.range(0))).append("min");
  testing_support::recordGoal(state, label, "over_bare", testing_support::Goal::atMost, 1.5);
}
BENCHMARK(SpotterMatrix)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

std::vector<std::string> randomWords(std::size_t count, unsigned seed, std::size_t shortest, std::size_t spread) {
  std::mt19937 generator(seed);
  std::vector<std::string> words(count);
  for (auto& word : words) {
    const std::size_t length = shortest + generator() % spread;
    for (std::size_t k = 0; k < length; ++k) word += static_cast<char>('a' + generator() % 26);
  }
  return words;
}

void RescoringPass(benchmark::State& state) {
  const testing_support::TemporaryFolder folder;
  testing_support::CtcModelBuilder({{"<unk>", 0}, {"\u2581", -1}}).writeTokenizer(folder.path());
  const auto termTexts = randomWords(static_cast<std::size_t>(state.range(0)), 3, 5, 6);
  const auto wordTexts = randomWords(1500, 5, 2, 8);
  tessaro::CustomVocabularyContext vocabulary;
  for (const auto& text : termTexts) {
    vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 0});
  }
  const auto rescorer = tessaro::VocabularyRescorer::create(tessaro::CtcKeywordSpotter(tessaro::CtcModels{}, 2), vocabulary,
                                                            tessaro::VocabularyRescorer::Config::default_(), folder.path());
  std::vector<tessaro::TokenTiming> timings;
  std::string transcript;
  for (std::size_t i = 0; i < wordTexts.size(); ++i) {
    timings.push_back({"\u2581" + wordTexts[i], 0, static_cast<double>(i) * 0.4, static_cast<double>(i) * 0.4 + 0.3, 1});
    transcript += (i ? " " : "") + wordTexts[i];
  }
  const CtcLogProbs logProbs(static_cast<std::size_t>(1500 * 0.4 / 0.08), std::vector<float>(3, -1.0f));

  std::vector<std::vector<std::string>> words, forms;
  for (const auto& text : wordTexts) words.push_back(tessaro::StringUtils::comparableCharacters(text));
  for (const auto& text : termTexts) forms.push_back(tessaro::StringUtils::comparableCharacters(text));
  const double bare = threadSecondsPerCall(1, [&] {
    std::size_t sum = 0;
    for (const auto& form : forms) {
      for (const auto& word : words) sum += tessaro::StringUtils::levenshteinDistance(word, form);
    }
    benchmark::DoNotOptimize(sum);
  }, 0);
  double measured = 0;
  std::size_t replaced = 0;
  for (auto _ : state) {
    const double start = threadSeconds();
    const auto output = rescorer.ctcTokenRescore(transcript, timings, logProbs, 0.08, 3.0f, 0.5, 0.5f);
    measured = threadSeconds() - start;
    replaced = output.replacements.size();
  }
  state.counters["pass_ms"] = measured * 1e3;
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["over_bare"] = measured / bare;
  state.counters["replaced"] = static_cast<double>(replaced);
  const std::string label = "RescoringPass/" + std::to_string(state.range(0)) + "terms";
  testing_support::recordGoal(state, label, "over_bare", testing_support::Goal::atMost, 2);
}
BENCHMARK(RescoringPass)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
