#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// A model repository of the catalogue: where it lives on the hub and in the local cache.
class Repo {
 public:
  // In declaration order, which is also the order of allCases().
  enum Case {
    vad,
    parakeet,
    parakeetV2,
    ostrelLite,
    ostrelLiteJa,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetEou160,
    parakeetEou320,
    diarizer,
    kokoro,
    sortformer,
    pocketTts,
    qwen3Asr,
    qwen3AsrInt8,
  };

  constexpr Repo(Case value) : case_(value) {}  // NOLINT: a case converts implicitly, as in `Repo r = Repo::vad`

  Case value() const { return case_; }

  // The repository id ("Norvane/silero-vad-coreml"; the lite repositories' ids are bare).
  std::string rawValue() const;
  // The id without the publisher prefix.
  std::string name() const;
  // Folder under the models directory; may be two levels deep ("parakeet-eou-streaming/160ms").
  std::string folderName() const;
  // Hub repository path used in listing and download addresses.
  std::string remotePath() const;
  // Folder inside a shared hub repository holding this repository's files.
  std::optional<std::string> subPath() const;
  // Never fetched from the hub: placed in the cache from a content-delivery source.
  bool isCDNOnly() const;

  // The case whose id equals `rawValue` exactly.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  static const std::array<Repo, 15>& allCases();

  bool operator==(const Repo&) const = default;

 private:
  Case case_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::Repo> {
  std::size_t operator()(const tessaro::Repo& repo) const noexcept { return std::hash<std::string>()(repo.rawValue()); }
};
