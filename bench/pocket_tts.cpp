// Text-to-speech text and asset paths:
//  - SentencePiece encoding of 10 kB and 100 kB English-like texts with a 4001-piece vocabulary,
//    against a bare loop making the same candidate lookups (every position, every length up to
//    the longest piece) in a plain hash map of string views: the roof of the lattice search.
//    Goal: encode <= 3x the bare loop.
//  - chunkText of the same texts, against one encode of the whole text (goal <= 10x) and
//    between the sizes (goal: 100 kB <= 12 x 10 kB).
//  - Loading the constants bundle (bos_emb, the 16 MB text-embedding table, tokenizer.model)
//    against plain reads of the same three files. Goal: plain time / load time >= 0.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "tests/support/PocketTtsFixtures.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

namespace fs = std::filesystem;
using tessaro::SentencePieceTokenizer;
using Clock = std::chrono::steady_clock;

const std::string marker = "\xE2\x96\x81";

const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {
      "the", "of", "and", "to", "in", "is", "was", "that", "for", "it", "with", "as", "his", "on", "be", "at",
      "by", "had", "are", "but", "from", "or", "have", "an", "they", "which", "one", "you", "were", "her", "all",
      "she", "there", "would", "their", "we", "him", "been", "has", "when", "who", "will", "more", "no", "if",
      "out", "so", "said", "what", "up", "its", "about", "into", "than", "them", "can", "only", "other", "new",
      "some", "could", "time", "these", "two", "may", "then", "do", "first", "any", "my", "now", "such", "like",
      "our", "over", "man", "me", "even", "most", "made", "after", "also", "did", "many", "before", "must",
      "through", "back", "years", "where", "much", "your", "way", "well", "down", "should", "because", "each",
      "just", "those", "people", "Mr.", "how", "too", "little", "state", "good", "very", "make", "world",
      "still", "own", "see", "men", "work", "long", "get", "here", "between", "both", "life", "being", "under",
      "never", "day", "same", "another", "know", "while", "last", "might", "us", "great", "old", "year", "off",
      "come", "since", "against", "go", "came", "right", "used", "take", "three", "synthesis", "remarkable",
      "extraordinary", "voice", "speech", "model", "weather", "tomorrow", "3.50", "1,000", "Dr.", "e.g."};
  return list;
}

// A vocabulary of 4001 pieces: the marker, every printable character, each word with and
// without the marker, then letter n-grams of the words until the size is reached.
std::string vocabularyModel() {
  testing_support::SentencePieceModelWriter writer;
  std::unordered_map<std::string, bool> seen;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> score(-12.0f, -2.0f);
  std::size_t count = 0;
  const auto add = [&](const std::string& piece) {
    if (count >= 4001 || !seen.emplace(piece, true).second) return;
    writer.piece(piece, score(random) - static_cast<float>(piece.size()) * 0.1f);
    ++count;
  };
  add(marker);
  for (char c = 0x21; c <= 0x7E; ++c) add(std::string(1, c));
  for (const auto& word : words()) {
    add(marker + word);
    add(word);
  }
  for (std::size_t n = 2; count < 4001 && n <= 6; ++n) {
    for (const auto& word : words()) {
      for (std::size_t i = 0; i + n <= word.size(); ++i) add(word.substr(i, n));
      if (word.size() >= n) add(marker + word.substr(0, n));
    }
  }
  for (int i = 0; count < 4001; ++i) add(std::to_string(i) + "#");
  return writer.bytes();
}

const SentencePieceTokenizer& tokenizer() {
  static const SentencePieceTokenizer instance(vocabularyModel());
  return instance;
}

// English-like text of about `bytes` bytes: sentences of 5 to 20 words, some with commas.
std::string text(std::size_t bytes) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
  std::uniform_int_distribution<int> length(5, 20);
  std::string out;
  while (out.size() < bytes) {
    const int count = length(random);
    for (int i = 0; i < count; ++i) {
      std::string word = words()[pick(random)];
      if (i == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      out += word;
      out += i + 1 == count ? ". " : (i == count / 2 ? ", " : " ");
    }
  }
  return out;
}

// The roof: every candidate of the lattice looked up in a plain map, no scores, no path.
std::size_t bareLookups(const std::string& normalised, const std::vector<std::size_t>& offsets,
                        const std::unordered_map<std::string_view, std::int64_t>& map, std::size_t longest) {
  std::size_t found = 0;
  const std::size_t n = offsets.size() - 1;
  const std::string_view all(normalised);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t length = 1; length <= longest && i + length <= n; ++length) {
      found += map.count(all.substr(offsets[i], offsets[i + length] - offsets[i]));
    }
  }
  return found;
}

std::map<std::int64_t, double> bareSeconds;    // by text size, for the encoding ratio
std::map<std::int64_t, double> encodeSeconds;  // by text size, for the chunking ratios
std::map<std::int64_t, double> chunkSeconds;

void BM_BareLookups(benchmark::State& state) {
  const std::string input = text(static_cast<std::size_t>(state.range(0)));
  std::string normalised = marker;
  for (char c : input) normalised += c == ' ' ? marker : std::string(1, c);
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    if ((static_cast<unsigned char>(normalised[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(normalised.size());
  std::unordered_map<std::string_view, std::int64_t> map;
  for (std::size_t id = 0; id < tokenizer().pieces().size(); ++id) map[tokenizer().pieces()[id].piece] = id;
  const auto started = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(bareLookups(normalised, offsets, map, tokenizer().maxPieceLength()));
  bareSeconds[state.range(0)] = std::chrono::duration<double>(Clock::now() - started).count() / state.iterations();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Encode(benchmark::State& state) {
  const std::string input = text(static_cast<std::size_t>(state.range(0)));
  std::size_t tokens = 0;
  const auto started = Clock::now();
  for (auto _ : state) tokens = tokenizer().encode(input).size();
  encodeSeconds[state.range(0)] = std::chrono::duration<double>(Clock::now() - started).count() / state.iterations();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["longest_piece"] = static_cast<double>(tokenizer().maxPieceLength());
  if (bareSeconds.contains(state.range(0))) state.counters["x_bare"] = encodeSeconds[state.range(0)] / bareSeconds[state.range(0)];
}

void BM_ChunkText(benchmark::State& state) {
  const std::string input = text(static_cast<std::size_t>(state.range(0)));
  std::size_t chunks = 0;
  const auto started = Clock::now();
  for (auto _ : state) chunks = tessaro::PocketTtsSynthesizer::chunkText(input, tokenizer(), 50).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count() / state.iterations();
  chunkSeconds[state.range(0)] = seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
  if (encodeSeconds.contains(state.range(0))) state.counters["x_encode"] = seconds / encodeSeconds[state.range(0)];
  if (state.range(0) == 100'000 && chunkSeconds.contains(10'000)) state.counters["x_10kB"] = seconds / chunkSeconds[10'000];
}

// The bundle folder, written once.
const fs::path& bundleFolder() {
  static testing_support::TemporaryFolder folder;
  static const bool written = [] {
    testing_support::pocket_tts::writeConstants(folder.path());
    testing_support::pocket_tts::writeFile(folder.path() / "constants_bin" / "tokenizer.model", vocabularyModel());
    return true;
  }();
  (void)written;
  return folder.path();
}

double plainReadSeconds = 0;

void BM_PlainReads(benchmark::State& state) {
  const fs::path constants = bundleFolder() / "constants_bin";
  const auto started = Clock::now();
  for (auto _ : state) {
    for (const char* name : {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"}) {
      std::ifstream in(constants / name, std::ios::binary);
      std::vector<char> bytes(fs::file_size(constants / name));
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  plainReadSeconds = std::chrono::duration<double>(Clock::now() - started).count() / state.iterations();
}

void BM_LoadConstantsBundle(benchmark::State& state) {
  const auto started = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::PocketTtsConstantsLoader::load(bundleFolder()).bosEmbedding.data());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count() / state.iterations();
  if (plainReadSeconds > 0) state.counters["plain_over_load"] = plainReadSeconds / seconds;
}

}  // namespace

BENCHMARK(BM_BareLookups)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkText)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadConstantsBundle)->Unit(benchmark::kMillisecond);
