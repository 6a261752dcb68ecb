/*
 * Answers questions about a repository from one constant table, indexed by the numeric value of
 * its enum case. An empty text column means that the accessor derives the value from the id or,
 * for subPath(), reports none. The table must follow the order of Repo::Case, since only position
 * ties a row to its case. The way back, from id to case, is a search through allCases().
 */
#include "Tessaro/Repo.hpp"

namespace tessaro {
namespace {

constexpr std::string_view publisher = "Norvane/";

struct Entry {
  std::string_view rawValue;
  std::string_view folderName;  // empty: equals the name
  std::string_view remotePath;  // empty: publisher + name
  std::string_view subPath;     // empty: none
  bool cdnOnly;
};

// Row 0 belongs to vad and row 14 to qwen3AsrInt8. A new case needs its row at the same position,
// and the size raised both here and in allCases(). With a row too few the array still compiles and
// its last entry is filled with empty strings.
constexpr std::array<Entry, 15> entries = {{
    {"Norvane/silero-vad-coreml", "", "", "", false},
    {"Norvane/parakeet-tdt-0.6b-v3-coreml", "", "", "", false},
    {"Norvane/parakeet-tdt-0.6b-v2-coreml", "", "", "", false},
    {"ostrel-lite", "ostrel-lite", "", "", true},
    {"ostrel-lite-ja", "ostrel-lite-ja", "", "", true},
    {"Norvane/parakeet-ctc-110m-coreml", "", "", "", false},
    {"Norvane/parakeet-ctc-0.6b-coreml", "", "", "", false},
    {"Norvane/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms",
     "Norvane/parakeet-realtime-eou-120m-coreml", "160ms", false},
    {"Norvane/parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms",
     "Norvane/parakeet-realtime-eou-120m-coreml", "320ms", false},
    {"Norvane/speaker-diarization-coreml", "", "", "", false},
    {"Norvane/kokoro-82m-coreml", "kokoro", "", "", false},
    {"Norvane/diar-streaming-sortformer-coreml", "sortformer", "", "", false},
    {"Norvane/pocket-tts-coreml", "pocket-tts", "", "", false},
    {"Norvane/qwen3-asr-0.6b-coreml/f32", "", "Norvane/qwen3-asr-0.6b-coreml", "f32", false},
    {"Norvane/qwen3-asr-0.6b-coreml/int8", "", "Norvane/qwen3-asr-0.6b-coreml", "int8", false},
}};

const Entry& entryOf(Repo::Case value) { return entries[static_cast<std::size_t>(value)]; }

}  // namespace

std::string Repo::rawValue() const { return std::string(entryOf(case_).rawValue); }

// Strips only a leading publisher: "Norvane/qwen3-asr-0.6b-coreml/int8" gives
// "qwen3-asr-0.6b-coreml/int8", while the bare "ostrel-lite" stays as it is.
std::string Repo::name() const {
  std::string_view id = entryOf(case_).rawValue;
  if (id.starts_with(publisher)) id.remove_prefix(publisher.size());
  return std::string(id);
}

// The two qwen3 rows leave this column empty, so their folders keep the "/f32" and "/int8" endings
// of the names and stay apart.
std::string Repo::folderName() const {
  const auto& entry = entryOf(case_);
  return entry.folderName.empty() ? name() : std::string(entry.folderName);
}

// Cases that share a hub repository, such as parakeetEou160 and parakeetEou320, return the same
// path here and differ in subPath().
std::string Repo::remotePath() const {
  const auto& entry = entryOf(case_);
  return entry.remotePath.empty() ? std::string(publisher) + name() : std::string(entry.remotePath);
}

std::optional<std::string> Repo::subPath() const {
  const auto& entry = entryOf(case_);
  if (entry.subPath.empty()) return std::nullopt;
  return std::string(entry.subPath);
}

bool Repo::isCDNOnly() const { return entryOf(case_).cdnOnly; }

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (const Repo& repo : allCases()) {
    // Compares the whole id, publisher and variant included, so "kokoro-82m-coreml" without its
    // prefix finds nothing.
    if (entryOf(repo.case_).rawValue == rawValue) return repo;
  }
  return std::nullopt;
}

const std::array<Repo, 15>& Repo::allCases() {
  static const std::array<Repo, 15> cases = {vad,           parakeet,       parakeetV2,     ostrelLite, ostrelLiteJa,
                                             parakeetCtc110m, parakeetCtc06b, parakeetEou160, parakeetEou320, diarizer,
                                             kokoro,        sortformer,     pocketTts,      qwen3Asr,   qwen3AsrInt8};
  return cases;
}

}  // namespace tessaro
