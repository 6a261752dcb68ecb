/*
 * Checks how the offline diarizer obtains its four models and the PLDA psi vector. The first tests
 * decode parameter text directly and need no hub; the others use the hub fixture to try the search
 * order for the parameter file, the download, the compute units and the default folder. A load
 * requests the models first and reads the parameter file afterwards, so a missing file is reported
 * once the downloads are done.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"

namespace offline_diarizer_models_tests {

namespace fs = std::filesystem;
using tessaro::OfflineDiarizationError;
using tessaro::OfflineDiarizerModels;
using testing_support::OfflineDiarizerModelBuilder;

namespace {

// Creates missing parent folders, so tests can place parameter files in repository folders that do
// not exist yet.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The text of the error decoding `contents` throws, or "(no error)".
std::string decodingError(const std::string& contents) {
  // Malformed JSON leaves decodePLDAPsi as the parser's own exception, while well-formed JSON of
  // the wrong shape becomes an OfflineDiarizationError. The separate marker lets tests tell the
  // two apart.
  try {
    OfflineDiarizerModels::decodePLDAPsi(contents);
  } catch (const OfflineDiarizationError& error) {
    return error.what();
  } catch (const nlohmann::json::parse_error&) {
    return "(parse error)";
  }
  return "(no error)";
}

std::string withBase64(const std::string& text) {
  // The doubled braces matter: nlohmann::json reads a list of pairs as an object, whereas a single
  // pair of strings would become an array.
  return nlohmann::json{{"tensors", {{"psi", {{"data_base64", text}}}}}}.dump();
}

class OfflineDiarizerModelsTest : public hub_fixture::HubTest {};

}  // namespace

TEST(OfflineDiarizerPLDAFileTest, DecodesLittleEndianFloatsWidened) {
  using Builder = OfflineDiarizerModelBuilder;
  // 0.5 and -2.25 are exact in binary, so they compare equal after widening. 0.1f is not, hence
  // the double(0.1f) further down instead of 0.1.
  EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(Builder::pldaParameters(std::vector<float>{0.5f, -2.25f})),
            (std::vector<double>{0.5, -2.25}));
  const auto bytes = Builder::littleEndian({0.1f, 3.0f});
  EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(Builder::pldaParameters(bytes)), (std::vector<double>{double(0.1f), 3.0}));
  // Six bytes give one value; the partial value is ignored.
  EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(Builder::pldaParameters(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6))),
            (std::vector<double>{double(0.1f)}));
  // Base64 split over lines and spaces decodes the same.
  std::string split = Builder::base64(bytes);
  // Eight bytes make twelve characters, or three groups of four. The breaks go after the first
  // group and, counting the inserted newline, after the second, at position 4 + 1 + 4 = 9.
  split.insert(4, "\n");
  split.insert(9, " \r\n");
  EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(withBase64(split)), (std::vector<double>{double(0.1f), 3.0}));
}

TEST(OfflineDiarizerPLDAFileTest, RefusesEmptyAndMisshapenFiles) {
  using Builder = OfflineDiarizerModelBuilder;
  const std::string empty = "Processing failed: PLDA psi tensor is empty";
  const std::string undecodable = "Processing failed: Failed to decode PLDA psi parameters";
  // Three bytes are valid Base64 but less than one 32-bit float, so the result is empty rather
  // than undecodable.
  EXPECT_EQ(decodingError(Builder::pldaParameters(std::vector<std::uint8_t>{1, 2, 3})), empty);
  EXPECT_EQ(decodingError(withBase64("")), empty);
  // From here on the JSON parses but a level is missing or has the wrong type: a list for the
  // string, the psi object, the tensors object or the root, or psi outside tensors.
  EXPECT_EQ(decodingError(R"({"tensors": {"psi": {"data_base64": [1.0, 2.0]}}})"), undecodable);
  EXPECT_EQ(decodingError(R"({"tensors": {"psi": [1.0]}})"), undecodable);
  EXPECT_EQ(decodingError(R"({"tensors": []})"), undecodable);
  EXPECT_EQ(decodingError(R"({"psi": {"data_base64": "AAAAAA=="}})"), undecodable);
  EXPECT_EQ(decodingError(R"(["tensors"])"), undecodable);
  EXPECT_EQ(decodingError(withBase64("AAAAA")), undecodable);     // not whole groups
  EXPECT_EQ(decodingError(withBase64("AA==AAAA")), undecodable);  // padding inside
  EXPECT_EQ(decodingError("{\"tensors\": "), "(parse error)");
}

TEST_F(OfflineDiarizerModelsTest, TheBaseDirectoryCopyWinsOverTheRepositoryCopy) {
  using Builder = OfflineDiarizerModelBuilder;
  // Each copy holds a different number, so the decoded value tells which file was read.
  writeText(models() / "speaker-diarization-coreml" / "plda-parameters.json", Builder::pldaParameters(std::vector<float>{2}));
  writeText(models() / "speaker-diarization-offline" / "plda-parameters.json", Builder::pldaParameters(std::vector<float>{3}));
  // Of the two repository folders the coreml one is tried first. Adding a copy in the base
  // directory then changes the answer to 1, and removing both leaves 3 from the last place.
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(models()), (std::vector<double>{2}));
  writeText(models() / "plda-parameters.json", Builder::pldaParameters(std::vector<float>{1}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(models()), (std::vector<double>{1}));
  fs::remove(models() / "plda-parameters.json");
  fs::remove(models() / "speaker-diarization-coreml" / "plda-parameters.json");
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(models()), (std::vector<double>{3}));
  // A directory in the first place is used, and its read error passes through.
  fs::create_directories(models() / "plda-parameters.json");
  EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(models()), std::system_error);
}

TEST_F(OfflineDiarizerModelsTest, LoadsTheFourModelsAndThePsiVectorFromTheHub) {
  OfflineDiarizerModelBuilder::publish(hub, staging.path(), {0.25f, 4.0f, -1.0f}, 1600);
  platform::ml::MLModelConfiguration cpuOnly;
  // Asks for something other than the default, so that the checks below can show which models do
  // not follow the caller's setting.
  cpuOnly.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
  const auto loaded = OfflineDiarizerModels::load(models(), cpuOnly);
  EXPECT_EQ(loaded.pldaPsi, (std::vector<double>{0.25, 4.0, -1.0}));
  for (const auto& model : {loaded.segmentationModel, loaded.fbankModel, loaded.embeddingModel, loaded.pldaRhoModel}) {
    ASSERT_TRUE(model);
  }
  // The output names confirm that each model landed in its own member; with segmentation and fbank
  // swapped, the null checks above would still pass.
  EXPECT_TRUE(loaded.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"));
  EXPECT_TRUE(loaded.fbankModel->modelDescription().outputDescriptionsByName.count("fbank_features"));
  EXPECT_EQ(loaded.fbankModel->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  // Segmentation stays on all units although the caller asked for the CPU, and the ready message
  // reports the same split.
  EXPECT_EQ(loaded.segmentationModel->configuration().computeUnits, platform::ml::MLComputeUnits::all);
  EXPECT_GE(loaded.compilationDuration, 0.0);
  EXPECT_TRUE(fs::exists(models() / "speaker-diarization-coreml" / "plda-parameters.json"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Loading offline diarization models from " + models().string()));
  const auto ready = log.messagesContaining("Offline diarization models ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_THAT(ready[0], testing::MatchesRegex("Offline diarization models ready \\(compile: [0-9]+\\.[0-9]{3}s, "
                                              "computeUnits: segmentation/embedding/plda=\\.all, fbank=\\.cpuOnly\\)"));
}

TEST_F(OfflineDiarizerModelsTest, WithoutADirectoryTheApplicationSupportFolderServes) {
  OfflineDiarizerModelBuilder::publish(hub, staging.path(), {1.0f}, 1600);
  // The fixture supplies a home folder of its own, so the default location lies inside it.
  const fs::path expected = home.path() / "Library" / "Application Support" / "Tessaro" / "Models";
  EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), expected);
  // Without arguments, load has to use that same default directory; the file check below confirms
  // where the models ended up.
  EXPECT_EQ(OfflineDiarizerModels::load().pldaPsi, (std::vector<double>{1.0}));
  EXPECT_TRUE(fs::exists(expected / "speaker-diarization-coreml" / "FBank.mlmodelc" / "coremldata.bin"));
}

TEST_F(OfflineDiarizerModelsTest, AMissingParameterFileFailsAfterBothStoreRequestsNamingTheBaseDirectory) {
  OfflineDiarizerModelBuilder::writeModelSet(staging.path(), 1600);
  std::size_t modelFiles = 0;
  // The four model folders go to the hub without the parameter file, and their regular files are
  // counted for the download check; folders add 0 to the sum.
  for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
    const std::string folder = std::string(name) + ".mlmodelc";
    hub.addFolder(OfflineDiarizerModelBuilder::hubRepository, folder, staging.path() / folder);
    for (const auto& entry : fs::recursive_directory_iterator(staging.path() / folder)) modelFiles += entry.is_regular_file();
  }
  try {
    OfflineDiarizerModels::load(models());
    FAIL() << "loaded without a parameter file";
  } catch (const OfflineDiarizationError& error) {
    // The message names the directory passed to load, not one of the repository folders that were
    // searched as well.
    EXPECT_STREQ(error.what(), ("Processing failed: PLDA parameters file not found in " + models().string()).c_str());
  }
  // Every model file came from the hub once; the second request (FBank) found them on disk.
  EXPECT_EQ(hub.downloadCount(), modelFiles);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Compiled model Segmentation.mlmodelc"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Compiled model FBank.mlmodelc"));
  // Exactly one such message: the first request had to download, and the second was served from
  // disk.
  EXPECT_EQ(log.messagesContaining("Found speaker-diarization-coreml locally").size(), 1u);
}

}  // namespace offline_diarizer_models_tests
