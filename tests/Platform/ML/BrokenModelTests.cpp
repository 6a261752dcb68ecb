// Broken twins: one good model folder, and one copy per way its files can be wrong. Each must
// fail to load with an NSError that names the fault; none may crash or read out of bounds.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Platform/ML/NSError.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace broken_model_tests {

using namespace ml_test;
using nlohmann::json;
using platform::ml::NSError;
namespace fs = std::filesystem;

namespace {

// x [1, 4] times w [4, 2] gives y [1, 2]. The eight float32 weights take 32 bytes, the size that
// the weights-file errors below quote. The broken cases reach into this model by position
// (`inputs[0]`, `constants[0]`, `ops[0]`, `outputs[0]`), so a reordering or a second entry here
// changes what they break.
ModelWriter goodModel() {
  ModelWriter writer;
  writer.input("x", f32, {1, 4})
      .constant("w", f32, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8})
      .op("matmul", {"x", "w"}, {"y"})
      .output("y", f32, {1, 2});
  return writer;
}

struct BrokenCase {
  std::string name;
  // Edits the description and the weight bytes in place, before either is written to disk.
  std::function<void(json&, std::vector<std::uint8_t>&)> breakModel;
  std::string expected;  // part of the error text
};

// Each case makes one change to a copy of the good model and pairs it with a fragment of the error
// it must cause. The fragment has to be specific enough that another check failing first would not
// match it.
std::vector<BrokenCase> brokenCases() {
  // Some numbers are chosen to defeat careless arithmetic. Two dimensions of 2^40 multiply to
  // 2^80, past 64 bits. A constant at offset 8 with 32 bytes ends at 40, past the 32-byte file.
  // Offset 18446744073709551600 is 2^64 - 16, so adding 32 wraps to 16, which would look in
  // bounds; the check must not rely on that plain sum.
  return {
      {"format name", [](json& d, auto&) { d["format"] = "onnx"; }, "unknown format \"onnx\""},
      {"format version", [](json& d, auto&) { d["version"] = 2; }, "unsupported format version 2"},
      {"version as text", [](json& d, auto&) { d["version"] = "1"; }, "must be an integer"},
      {"top level not an object", [](json& d, auto&) { d = json::array(); }, "top level must be an object"},
      {"missing ops", [](json& d, auto&) { d.erase("ops"); }, "has no \"ops\""},
      {"unknown op", [](json& d, auto&) { d["ops"][0]["op"] = "frobnicate"; }, "unknown op \"frobnicate\""},
      {"op reads an undefined tensor", [](json& d, auto&) { d["ops"][0]["inputs"][1] = "nowhere"; }, "'nowhere', which is not defined"},
      {"op with too few inputs", [](json& d, auto&) { d["ops"][0]["inputs"] = {"x"}; }, "takes 2 or more inputs, got 1"},
      {"op with a bad attribute", [](json& d, auto&) { d["ops"][0]["attributes"] = {{"transpose_b", 3}}; }, "must be true or false"},
      {"output not produced", [](json& d, auto&) { d["outputs"][0]["name"] = "z"; }, "output 'z' is not produced"},
      {"output shape disagrees", [](json& d, auto&) { d["outputs"][0]["shape"] = {1, 3}; }, "has shape [1, 2], declared [1, 3]"},
      {"name defined twice", [](json& d, auto&) { d["constants"][0]["name"] = "x"; }, "reuses a name"},
      {"unknown dtype", [](json& d, auto&) { d["inputs"][0]["dtype"] = "bfloat16"; }, "unknown dtype \"bfloat16\""},
      {"negative dimension", [](json& d, auto&) { d["inputs"][0]["shape"] = {1, -4}; }, "is negative or too large"},
      {"overflowing element count",
       [](json& d, auto&) { d["inputs"][0]["shape"] = {std::int64_t{1} << 40, std::int64_t{1} << 40}; }, "is negative or too large"},
      {"dimension beyond 64 bits", [](json& d, auto&) { d["inputs"][0]["shape"] = {json(18446744073709551615ull), 1}; }, "too large"},
      {"empty shape", [](json& d, auto&) { d["inputs"][0]["shape"] = json::array(); }, "shape must have 1 to 16"},
      {"matmul shapes disagree", [](json& d, auto&) { d["inputs"][0]["shape"] = {1, 3}; }, "inner sizes"},
      {"constant past the weights", [](json& d, auto&) { d["constants"][0]["offset"] = 8; }, "lie outside the 32-byte weights file"},
      {"constant offset wraps", [](json& d, auto&) { d["constants"][0]["offset"] = 18446744073709551600ull; }, "lie outside"},
      {"constant length disagrees with its shape", [](json& d, auto&) { d["constants"][0]["length"] = 16; }, "does not match shape [4, 2]"},
      {"weights file truncated", [](json&, auto& w) { w.resize(20); }, "lie outside the 20-byte weights file"},
      {"weights file missing", [](json&, auto& w) { w.clear(); }, "lie outside the 0-byte weights file"},
      {"range excludes the default shape", [](json& d, auto&) { d["inputs"][0]["ranges"] = {{1, 1}, {5, 8}}; }, "lies outside its ranges"},
      {"state updated from nothing",
       [](json& d, auto&) { d["states"] = {{{"name", "s"}, {"dtype", "float32"}, {"shape", {1}}, {"update", "ghost"}}}; },
       "updated from 'ghost'"},
      {"state update of another shape",
       [](json& d, auto&) { d["states"] = {{{"name", "s"}, {"dtype", "float32"}, {"shape", {3}}, {"update", "y"}}}; },
       "state 's' [3] is updated from 'y' of shape [1, 2]"},
      {"deep nesting", [](json& d, auto&) {
         // Each turn wraps the previous value in one more array, so the attribute ends up about
         // 200 levels deep and must be refused for its depth, whatever the op would make of it.
         json nested = json::array();
         for (int i = 0; i < 200; ++i) nested = json::array({nested});
         d["ops"][0]["attributes"] = {{"deep", nested}};
       }, "nested deeper than"},
  };
}

class BrokenModelTest : public ::testing::Test {
 protected:
  // Writes the (possibly broken) good model as a compiled folder.
  fs::path write(const std::string& name, const json& description, const std::vector<std::uint8_t>& weights) {
    const auto folder = folder_.path() / (name + ".mlmodelc");
    // The description goes out as JSON text under the name the loader looks for in a compiled
    // folder, so the tests below can spoil that one file afterwards.
    ModelWriter::writeFolder(folder, "coremldata.bin", description.dump(), weights);
    return folder;
  }
  testing_support::TemporaryFolder folder_;
};

// Returns the error text, or "(loaded)" when nothing was thrown. No expected fragment occurs in
// "(loaded)", so a broken model that loads fails its case. Exceptions other than NSError are not
// caught and fail the test.
std::string loadError(const fs::path& folder) {
  try {
    MLModel::load(folder);
  } catch (const NSError& error) {
    // Checked here so that every failing load in this file is held to the same error domain, not
    // only to its text.
    EXPECT_EQ(error.domain(), platform::ml::mlerror::domain);
    return error.what();
  }
  return "(loaded)";
}

}  // namespace

TEST_F(BrokenModelTest, TheGoodTwinLoadsAndPredicts) {
  const auto writer = goodModel();
  auto model = MLModel::load(write("Good", writer.description(), writer.weights()));
  // x picks rows 0 and 3 of w: 1 + 7 = 8 and 2 + 8 = 10. This shows that the twins below fail
  // because of their edits, not because of the model they start from.
  EXPECT_EQ(predict(*model, {{"x", array({1, 4}, {1, 0, 0, 1})}}, "y")->floats(), (std::vector<float>{8, 10}));
}

TEST_F(BrokenModelTest, EachBrokenTwinFailsWithItsOwnError) {
  int index = 0;
  for (const auto& entry : brokenCases()) {
    SCOPED_TRACE(entry.name);
    // A new writer for each case keeps one case's damage out of the next.
    const auto writer = goodModel();
    json description = writer.description();
    auto weights = writer.weights();
    entry.breakModel(description, weights);
    // Folders are numbered because the case names contain spaces and serve only as trace text; the
    // number keeps the twins apart in the shared temporary folder.
    const auto error = loadError(write("Broken" + std::to_string(index++), description, weights));
    EXPECT_NE(error.find(entry.expected), std::string::npos) << error;
  }
}

TEST_F(BrokenModelTest, BrokenFilesAndFoldersFailWithIoOrFormatErrors) {
  const auto writer = goodModel();
  // These faults lie in the files themselves and cannot be made by editing the JSON, so each case
  // writes a sound folder first and then spoils its description file.
  auto expectFailure = [&](const fs::path& folder, const std::string& expected) {
    const auto error = loadError(folder);
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  };
  expectFailure(folder_.path() / "Absent.mlmodelc", "model folder not found");

  const auto noDescription = write("NoDescription", writer.description(), writer.weights());
  fs::remove(noDescription / "coremldata.bin");
  expectFailure(noDescription, "model file missing");

  const auto garbage = write("Garbage", writer.description(), writer.weights());
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the load reads them.
  std::ofstream(garbage / "coremldata.bin", std::ios::binary | std::ios::trunc) << "\x01\x02{not json";
  expectFailure(garbage, "not JSON");

  const auto empty = write("Empty", writer.description(), writer.weights());
  // Opening with `trunc` is what empties the file. An empty description must be reported as bad
  // JSON, not as a missing file.
  std::ofstream(empty / "coremldata.bin", std::ios::trunc).flush();
  expectFailure(empty, "not JSON");

  const auto folderAsFile = write("FolderAsFile", writer.description(), writer.weights());
  fs::remove(folderAsFile / "coremldata.bin");
  // The name exists but is a directory, so a check for existence alone would let it through to the
  // read.
  fs::create_directory(folderAsFile / "coremldata.bin");
  expectFailure(folderAsFile, "not a regular file");
}

}  // namespace broken_model_tests
