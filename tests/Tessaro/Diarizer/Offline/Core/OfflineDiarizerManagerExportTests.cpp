/*
 * Checks the JSON export of timed embeddings by writing to a temporary folder and reading the file
 * back. Each embedding is paired with the cluster at the same index, and the tests cover the
 * fields, the number format, non-finite values, replacement of an earlier file and failed writes.
 * Folder listings after a run show whether a temporary file was left behind. Exporting needs a
 * default configuration but no loaded models.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace offline_diarizer_manager_export_tests {

namespace {

namespace fs = std::filesystem;
using tessaro::OfflineDiarizerConfig;
using tessaro::OfflineDiarizerManager;
using tessaro::TimedEmbedding;

// Times follow from the chunk, so chunk 1 runs from 2.03 to 2.4 s. The frame weights are set so
// that a test can show they are not exported.
TimedEmbedding embedding(std::int64_t chunk, std::vector<float> values, std::vector<double> rho) {
  TimedEmbedding result;
  result.chunkIndex = chunk;
  result.speakerIndex = 2;
  result.startFrame = 3;
  result.endFrame = 40;
  result.frameWeights = {1, 1};
  result.startTime = chunk * 2.0 + 0.03;
  result.endTime = chunk * 2.0 + 0.4;
  result.embedding256 = std::move(values);
  result.rho128 = std::move(rho);
  return result;
}

nlohmann::json readJson(const fs::path& file) {
  std::ifstream stream(file);
  return nlohmann::json::parse(stream);
}

// Returns the raw characters, since parsing would hide the layout and the way numbers are printed.
// The empty braces make the end-of-stream iterator.
std::string readText(const fs::path& file) {
  std::ifstream stream(file);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

}  // namespace

TEST(OfflineEmbeddingsExportTest, WritesEveryEmbeddingWithItsCluster) {
  testing_support::TemporaryFolder folder;
  testing_support::SystemLogCapture log;
  const OfflineDiarizerManager manager{OfflineDiarizerConfig()};
  const fs::path file = folder.path() / "embeddings.json";
  // One assignment for two embeddings: the second has no cluster of its own and must not cause a
  // read past the end of the list.
  manager.exportEmbeddings({embedding(0, {0.1f, -2.5f}, {0.1, 1e-20}), embedding(1, {3.0f}, {})}, {1}, file.string());

  const auto json = readJson(file);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  const auto& first = json[0];
  // Pins the exact number of keys, so adding a field to the export fails here until the test is
  // extended.
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first["chunkIndex"], 0);
  EXPECT_EQ(first["speakerIndex"], 2);
  EXPECT_EQ(first["startFrame"], 3);
  EXPECT_EQ(first["endFrame"], 40);
  // Exact comparison is intended: doubles have to survive the round trip through text unchanged.
  EXPECT_EQ(first["startTime"].get<double>(), 0.03);
  EXPECT_EQ(first["endTime"].get<double>(), 0.4);
  EXPECT_EQ(first["embedding256"].get<std::vector<float>>(), (std::vector<float>{0.1f, -2.5f}));
  EXPECT_EQ(first["rho128"].get<std::vector<double>>(), (std::vector<double>{0.1, 1e-20}));
  EXPECT_EQ(first["cluster"], 1);
  EXPECT_EQ(json[1]["cluster"], -1);  // past the end of the assignments
  EXPECT_FALSE(first.contains("frameWeights"));
  // Compact, and 32-bit values print as the floats they are.
  const std::string text = readText(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Widened to double before printing, 0.1f would appear as 0.10000000149011612, which the parsed
  // comparison above would not notice.
  EXPECT_NE(text.find("\"embedding256\":[0.1,-2.5]"), std::string::npos) << text;
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Exported 2 embeddings to " + file.string()));
}

TEST(OfflineEmbeddingsExportTest, NonFiniteValuesBecomeNull) {
  testing_support::TemporaryFolder folder;
  const OfflineDiarizerManager manager{OfflineDiarizerConfig()};
  const fs::path file = folder.path() / "embeddings.json";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  manager.exportEmbeddings({embedding(0, {nan, 1.0f, -std::numeric_limits<float>::infinity()},
                                      {std::numeric_limits<double>::infinity(), 2.0})},
                           {0}, file.string());
  const auto json = readJson(file);
  // JSON has no notation for NaN or infinity, so null takes their place and the other values keep
  // their positions.
  EXPECT_EQ(json[0]["embedding256"], nlohmann::json::parse("[null, 1.0, null]"));
  EXPECT_EQ(json[0]["rho128"], nlohmann::json::parse("[null, 2.0]"));
}

TEST(OfflineEmbeddingsExportTest, SecondRunReplacesTheFileAndLeavesNothingElse) {
  testing_support::TemporaryFolder folder;
  const OfflineDiarizerManager manager{OfflineDiarizerConfig()};
  const fs::path file = folder.path() / "embeddings.json";
  manager.exportEmbeddings({embedding(0, {1}, {1}), embedding(1, {2}, {2})}, {0, 0}, file.string());
  // Shorter than the first export and without assignments, so leftovers of the earlier content
  // would show up as a wrong size or a parse error.
  manager.exportEmbeddings({embedding(5, {3}, {3})}, {}, file.string());
  const auto json = readJson(file);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["chunkIndex"], 5);
  // One directory entry means that the target is there and no temporary file remains beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  manager.exportEmbeddings({}, {}, file.string());
  // An empty export still replaces the file, with an empty array, so old embeddings do not linger.
  EXPECT_EQ(readText(file), "[]");
}

TEST(OfflineEmbeddingsExportTest, MissingFolderIsAWriteError) {
  testing_support::TemporaryFolder folder;
  const OfflineDiarizerManager manager{OfflineDiarizerConfig()};
  const fs::path file = folder.path() / "absent" / "embeddings.json";
  EXPECT_THROW(manager.exportEmbeddings({embedding(0, {1}, {1})}, {0}, file.string()), std::filesystem::filesystem_error);
  // The export does not create missing parent folders.
  EXPECT_FALSE(fs::exists(folder.path() / "absent"));
  // A folder in the file's place: the rename fails and the temporary file goes again.
  fs::create_directories(folder.path() / "taken" / "inside");
  EXPECT_THROW(manager.exportEmbeddings({embedding(0, {1}, {1})}, {0}, (folder.path() / "taken").string()),
               std::filesystem::filesystem_error);
  // The single entry is the folder "taken" itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace offline_diarizer_manager_export_tests
