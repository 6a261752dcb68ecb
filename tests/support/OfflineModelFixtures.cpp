/*
 * Supplies two transducer models that differ only in their words, audio and sample data to feed
 * them, and two ways to serve a model set from a LocalHub. A set is written below the staging
 * folder before its files are offered, and the addresses returned by serveFiles hold only while
 * that hub runs.
 */
#include "tests/support/OfflineModelFixtures.hpp"

#include <cstring>
#include <numeric>

#include "Tessaro/ASR/AsrModels.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Both models decode with the last vocabulary entry as blank.
TransducerModelBuilder twoWords(const std::string& first, const std::string& second) {
  TransducerModelBuilder builder(2);
  builder.add({0});
  builder.add({1});
  builder.vocabulary({{0, "\u2581" + first}, {1, "\u2581" + second}, {2, "<blank>"}});
  return builder;
}

}  // namespace

TransducerModelBuilder OfflineModelFixtures::parakeet() { return twoWords("hello", "world"); }

TransducerModelBuilder OfflineModelFixtures::ostrelLite() { return twoWords("lite", "words"); }

std::vector<float> OfflineModelFixtures::bothWords(std::size_t totalSamples) {
  return TransducerModelBuilder::codedAudio({0, firstWord, 0, secondWord, 0}, totalSamples);
}

std::vector<float> OfflineModelFixtures::numbered(std::size_t first, std::size_t count) {
  // (5, 3) gives 5, 6, 7.
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), static_cast<float>(first));
  return samples;
}

std::vector<std::uint8_t> OfflineModelFixtures::chunkBytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());  // an empty vector's data may be null
  return bytes;
}

void OfflineModelFixtures::publishParakeet(LocalHub& hub, const fs::path& staging) {
  parakeet().publish(hub, tessaro::AsrModelVersions::repo(tessaro::AsrModelVersion::v2).remotePath(),
                     staging / "parakeet");
}

std::map<std::string, std::string> OfflineModelFixtures::serveFiles(LocalHub& hub, const TransducerModelBuilder& builder,
                                                                    const std::string& name, const fs::path& staging) {
  const fs::path folder = staging / name;
  builder.writeModelSet(folder);
  std::map<std::string, std::string> files;
  // Compiled models are folders, so the walk is recursive; only regular files are served.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // The generic form uses "/" on every platform, as the address needs.
    const std::string path = fs::relative(entry.path(), folder).generic_string();
    hub.addFile("cdn/" + name, path, readFile(entry.path()));
    // Matches the hub's download route, with "cdn/" + name as the repository.
    files[path] = hub.baseUrl() + "/cdn/" + name + "/resolve/main/" + path;
  }
  return files;
}

}  // namespace testing_support
