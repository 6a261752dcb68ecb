// Vocabulary BK-tree search over 10000 terms, read against a brute-force scan that computes the
// same edit distance (characters split once per term, as the tree holds them) to every term in
// the same program. BKTreeSearch/k: "scan_over_tree" is the time ratio (goal: at least 3 at
// k = 1), "nodes_visited" the mean number of distance computations per search. Both sides are
// timed in this thread's CPU time, so other work on a shared machine does not skew the ratio.
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Tessaro/Shared/StringUtils.hpp"
#include "tests/support/SecondsPerCall.hpp"

namespace {

using testing_support::threadSeconds;
using testing_support::threadSecondsPerCall;

constexpr std::size_t termCount = 10000;

// Word-like terms of 4 to 11 lower-case letters.
std::vector<std::string> randomWords(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < count; ++i) {
    std::string word;
    const std::size_t length = 4 + generator() % 8;
    for (std::size_t k = 0; k < length; ++k) word += static_cast<char>('a' + generator() % 26);
    words.push_back(std::move(word));
  }
  return words;
}

// Queries near the vocabulary: terms with one letter changed.
std::vector<std::string> queriesFrom(const std::vector<std::string>& words) {
  std::vector<std::string> queries;
  for (std::size_t i = 0; i < 64; ++i) {
    std::string query = words[(i * 157) % words.size()];
    query[i % query.size()] = static_cast<char>('a' + (i * 7) % 26);
    queries.push_back(std::move(query));
  }
  return queries;
}

void BKTreeSearch(benchmark::State& state) {
  const std::int64_t k = state.range(0);
  const auto words = randomWords(termCount, 20);
  std::vector<tessaro::CustomVocabularyTerm> terms;
  std::vector<std::vector<std::string>> split;
  for (const auto& word : words) {
    terms.emplace_back(word);
    split.push_back(tessaro::StringUtils::comparableCharacters(word));
  }
  const tessaro::BKTree tree(terms);
  const auto queries = queriesFrom(words);

  std::size_t query = 0;
  const double scan = threadSecondsPerCall(32, [&] {
    const auto characters =
        tessaro::StringUtils::comparableCharacters(platform::text::lowercased(queries[query++ % queries.size()]));
    std::size_t hits = 0;
    for (const auto& term : split) hits += static_cast<std::int64_t>(tessaro::StringUtils::levenshteinDistance(characters, term)) <= k;
    benchmark::DoNotOptimize(hits);
  });

  std::size_t visitedTotal = 0;
  std::size_t searches = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    std::size_t visited = 0;
    benchmark::DoNotOptimize(tree.search(queries[searches % queries.size()], k, &visited));
    visitedTotal += visited;
    ++searches;
  }
  const double measured = (threadSeconds() - start) / static_cast<double>(searches);
  state.counters["tree_ms"] = measured * 1e3;
  state.counters["scan_ms"] = scan * 1e3;
  state.counters["scan_over_tree"] = scan / measured;
  state.counters["nodes_visited"] = static_cast<double>(visitedTotal) / static_cast<double>(searches);
}
BENCHMARK(BKTreeSearch)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
