/*
 * Builds the Mimi decoder's starting tensors from manifest.json and the .bin files beside it, and
 * checks both the tensors and the errors. Each test writes its input into a temporary folder and
 * then loads it. Entries without a usable shape or byte count are left out, while sizes that
 * contradict the tensor or the file make the whole load fail. State files must be written before
 * the load that reads them, whereas failureOf writes the manifest itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/NSError.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/MimiState.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/PocketTtsFixtures.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace mimi_state_tests {

namespace {

namespace fs = std::filesystem;
namespace fixtures = testing_support::pocket_tts;
using nlohmann::json;
using tessaro::PocketTTSError;
using tessaro::PocketTtsSynthesizer::loadMimiInitialState;
using tessaro::PocketTtsSynthesizer::MimiState;

class MimiStateTest : public testing::Test {
 protected:
  fs::path constants() const { return folder.path() / "constants_bin"; }

  // Replaces the whole manifest, while state files written earlier in the test stay in place for
  // later cases.
  void writeManifest(const json& states) { fixtures::writeFile(constants() / "manifest.json", json{{"mimi_init_state", states}}.dump()); }
  void writeState(const std::string& name, const std::string& bytes) {
    fixtures::writeFile(constants() / "mimi_init_state" / (name + ".bin"), bytes);
  }

  MimiState load() const { return loadMimiInitialState(folder.path()); }

  // A load that succeeds yields the fallback text, so the comparison with an expected message
  // fails readably.
  std::string failureOf(const json& states) {
    writeManifest(states);
    const auto error = testing_support::errorThrownBy<PocketTTSError>([&] { load(); });
    return error ? error->what() : "no PocketTTSError";
  }

  testing_support::TemporaryFolder folder;
};

}  // namespace

TEST_F(MimiStateTest, LoadsEachUsableMemberAndDefaultsTheOffsets) {
  writeState("conv0_prev", fixtures::floatBytes(fixtures::ramp(6, 0.5f)));
  // These three files end in 1, 2 or 3 bytes that do not make up a whole float. Their fourth value
  // must stay 0 instead of taking part of its bits from the tail.
  writeState("odd1", fixtures::floatBytes({1, 2, 3}) + "x");
  writeState("odd2", fixtures::floatBytes({1, 2, 3}) + "xy");
  writeState("odd3", fixtures::floatBytes({1, 2, 3}) + "xyz");
  writeState("attn0_offset", fixtures::floatBytes({42}));
  writeState("long", fixtures::floatBytes({1, 2, 3, 4}));
  // The last four entries are skipped without an error. empty_dimension names 8 bytes but has no
  // values and no file, and still yields a tensor, so neither the size check nor a read may happen
  // for it.
  writeManifest({
      {"conv0_prev", {{"shape", {1, 2, 3}}, {"bytes", 24}, {"dtype", "float32"}}},
      {"odd1", {{"shape", {4}}, {"bytes", 13}}},
      {"odd2", {{"shape", {4}}, {"bytes", 14}}},
      {"odd3", {{"shape", {4}}, {"bytes", 15}}},
      {"long", {{"shape", {4}}, {"bytes", 8}}},  // only the bytes named are read
      {"attn0_offset", {{"shape", {1}}, {"bytes", 4}}},
      {"no_file_needed", {{"shape", {2, 2}}, {"bytes", 0}}},
      {"empty_dimension", {{"shape", {0, 5}}, {"bytes", 8}}},
      {"no_shape", {{"bytes", 4}}},
      {"bytes_as_text", {{"shape", {1}}, {"bytes", "4"}}},
      {"shape_of_text", {{"shape", {"1"}}, {"bytes", 4}}},
      {"not_an_object", 5},
  });
  const auto state = load();
  std::vector<std::string> names;
  for (const auto& [name, tensor] : state.tensors) names.push_back(name);
  // Eight names come from the manifest and three are offsets added by default.
  EXPECT_THAT(names, testing::UnorderedElementsAre("conv0_prev", "odd1", "odd2", "odd3", "long", "attn0_offset",
                                                   "no_file_needed", "empty_dimension", "attn0_end_offset",
                                                   "attn1_offset", "attn1_end_offset"));
  const auto& conv = *state.tensors.at("conv0_prev");
  EXPECT_EQ(conv.shape(), (platform::ml::Shape{1, 2, 3}));
  EXPECT_EQ(conv.dataType(), platform::ml::MLMultiArrayDataType::float32);
  EXPECT_EQ(conv.floats(), fixtures::ramp(6, 0.5f));
  for (const char* odd : {"odd1", "odd2", "odd3"}) {
    EXPECT_EQ(state.tensors.at(odd)->floats(), (std::vector<float>{1, 2, 3, 0})) << odd;
  }
  EXPECT_EQ(state.tensors.at("long")->floats(), (std::vector<float>{1, 2, 0, 0}));
  // The value from the file wins, as the zero default is only for offsets the manifest does not
  // give.
  EXPECT_EQ(state.tensors.at("attn0_offset")->floats(), std::vector<float>{42});
  EXPECT_EQ(state.tensors.at("no_file_needed")->floats(), std::vector<float>(4, 0));
  EXPECT_EQ(state.tensors.at("empty_dimension")->count(), 0);
  for (const char* offset : {"attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
    EXPECT_EQ(state.tensors.at(offset)->shape(), platform::ml::Shape{1});
    EXPECT_EQ(state.tensors.at(offset)->floats(), std::vector<float>{0});
  }
}

TEST_F(MimiStateTest, ManifestWithoutTheStateObjectFails) {
  // All four bodies are valid JSON, but none has an object under mimi_init_state.
  for (const std::string body : {R"({})", R"({"mimi_init_state": []})", R"([1, 2])", R"({"mimi_init_state": 3})"}) {
    fixtures::writeFile(constants() / "manifest.json", body);
    const auto error = testing_support::errorThrownBy<PocketTTSError>([&] { load(); });
    ASSERT_TRUE(error) << body;
    EXPECT_STREQ(error->what(), "Processing failed: Failed to parse mimi_init_state from manifest.json");
  }
  fixtures::writeFile(constants() / "manifest.json", "{ not json");
  // Malformed text and a missing file keep their own exception types and are not turned into a
  // PocketTTSError.
  EXPECT_THROW(load(), json::parse_error);
  fs::remove(constants() / "manifest.json");
  EXPECT_THROW(load(), std::system_error);
}

TEST_F(MimiStateTest, SizesAreCheckedAgainstTheTensorAndTheFileBeforeReading) {
  writeState("small", fixtures::floatBytes({1, 2}));
  // Shape {2} has room for 8 bytes, so 12 is refused by the manifest's own numbers.
  EXPECT_EQ(failureOf({{"small", {{"shape", {2}}, {"bytes", 12}}}}),
            "Processing failed: Mimi state small has 12 bytes in manifest.json but only 2 values");
  // Here 9 bytes fit the 16 of the tensor, so the check against the 8-byte file is the one that
  // fails.
  EXPECT_EQ(failureOf({{"small", {{"shape", {4}}, {"bytes", 9}}}}),
            "Processing failed: Mimi state small file holds 8 bytes, fewer than the 9 of manifest.json");
  // The product is 2^40 values. The byte count is 0, so the limit holds even where no file would
  // be read.
  EXPECT_EQ(failureOf({{"huge", {{"shape", {1 << 20, 1 << 20}}, {"bytes", 0}}}}),
            "Processing failed: Mimi state huge shape [1048576, 1048576] is too large");
  // Each tensor has 9437184 values and the first one passes, so the limit applies to the running
  // total. The JSON object keeps its keys sorted, which makes b the one refused.
  EXPECT_EQ(failureOf({{"a", {{"shape", {9 << 20}}, {"bytes", 0}}}, {"b", {{"shape", {9 << 20}}, {"bytes", 0}}}}),
            "Processing failed: Mimi state b shape [9437184] is too large");  // together over the limit
  // 2^63 is one more than a signed 64-bit integer can hold. The message shows the largest such
  // integer, so the number is capped and does not turn negative.
  EXPECT_EQ(failureOf({{"small", {{"shape", {2}}, {"bytes", std::uint64_t{1} << 63}}}}),
            "Processing failed: Mimi state small has 9223372036854775807 bytes in manifest.json but only 2 values");
  EXPECT_EQ(failureOf({{"small", {{"shape", {std::uint64_t{1} << 63}}, {"bytes", 4}}}}),
            "Processing failed: Mimi state small shape [9223372036854775807] is too large");
  // A negative dimension and an empty shape are reported by NSError, not by PocketTTSError.
  writeManifest({{"small", {{"shape", {-1}}, {"bytes", 4}}}});
  EXPECT_THROW(load(), platform::ml::NSError);
  writeManifest({{"small", {{"shape", json::array()}, {"bytes", 4}}}});
  EXPECT_THROW(load(), platform::ml::NSError);
  writeManifest({{"missing", {{"shape", {2}}, {"bytes", 8}}}});
  EXPECT_THROW(load(), std::filesystem::filesystem_error);
}

TEST_F(MimiStateTest, StateNamesBecomeFilesOnlyInsideTheStateFolder) {
  // The file really exists one level above the state folder, so "../escape" is refused for its
  // name and not because nothing is there.
  fixtures::writeFile(constants() / "escape.bin", fixtures::floatBytes({5}));
  // "sub/../x" would end up inside the folder and "a//b" has no parent step at all, yet both must
  // be refused. Checking only where the resolved path ends would not be enough.
  for (const char* name : {"../escape", "/etc/passwd", "a/../../escape", "sub/../x", "a//b"}) {
    SCOPED_TRACE(name);
    writeManifest({{name, {{"shape", {1}}, {"bytes", 4}}}});
    EXPECT_THROW(load(), platform::UnsafePathError);
  }
  // Without bytes to load no file is opened, so the name is only a feature name.
  writeManifest({{"../escape", {{"shape", {1}}, {"bytes", 0}}}});
  EXPECT_EQ(load().tensors.at("../escape")->floats(), std::vector<float>{0});
}

}  // namespace mimi_state_tests
