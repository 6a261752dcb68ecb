#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/LocalHub.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace testing_support {

// The two offline models of the bridge as scripted transducer sets: audio code 1 spells the
// model's first word and code 2 its second, so a transcript tells which model's engine heard
// it ("parakeet": "hello world", "ostrel-lite": "lite words").
struct OfflineModelFixtures {
  static constexpr int firstWord = 1;
  static constexpr int secondWord = 2;

  static TransducerModelBuilder parakeet();
  static TransducerModelBuilder ostrelLite();

  // Coded audio saying both words, `totalSamples` long.
  static std::vector<float> bothWords(std::size_t totalSamples);
  // The samples numbered first, first + 1, ... (exact in float32 far beyond a dictation's
  // length), so a test sees which samples were kept and in which order.
  static std::vector<float> numbered(std::size_t first, std::size_t count);
  // The little-endian bytes of `samples`, as a chunk on the wire.
  static std::vector<std::uint8_t> chunkBytes(const std::vector<float>& samples);

  // Publishes the "parakeet" set in its hub repository (the package fetches it from there).
  static void publishParakeet(LocalHub& hub, const std::filesystem::path& staging);
  // Serves `builder`'s set as plain files at <hub>/cdn/<name>/<path>; returns the main
  // application's file list (path inside the model folder -> address).
  static std::map<std::string, std::string> serveFiles(LocalHub& hub, const TransducerModelBuilder& builder,
                                                       const std::string& name, const std::filesystem::path& staging);
};

}  // namespace testing_support
