/*
 * Assembles small model graphs whose outputs can be worked out by hand, and writes each under the
 * fixed file name of the model it stands in for. Each writer declares inputs, adds ops and
 * outputs, and ends with writeCompiled. The two step models share the cache helpers, which carry
 * six layers of caches and positions from inputs to outputs. Where a model can do extra work, one
 * op writes under the name beforeWork returns, and addModelWork is then given the final output
 * name. writeSynthesisRepository puts the generation models beside the constants, a voice and the
 * decoder's initial state.
 */
#include "tests/support/PocketTtsModelBuilder.hpp"

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/PocketTtsFixtures.hpp"

namespace testing_support::pocket_tts::scripted {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;
using platform::ml::Shape;

// The models' generated output names, written out here from the models' contract rather than
// taken from the code under test.
struct LayerNames {
  // Entry i of both lists belongs to layer i, fed by the inputs "cache<i>" and "position<i>".
  // addCacheUpdates indexes them without a bounds check, so each needs an entry for every layer it
  // writes.
  std::vector<std::string> cacheKeys, positionKeys;
};
// The order matters: the first name is layer 0's, and the one without a number is layer 5's.
const std::vector<std::string> cacheNames = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                             "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                             "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
// The last position name breaks the steps of 419 that the earlier ones keep, so it cannot be
// computed from them.
const LayerNames condStepNames = {cacheNames, {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"}};
const LayerNames flowLmStepNames = {cacheNames, {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"}};

// Pairs of a state's input name and the output that returns its next value. The end offsets cross
// over: attn0's is "new_end_offset_1" and attn1's is "new_end_offset". Where both names are the
// same, the input itself serves as the output.
const std::vector<std::pair<std::string, std::string>> mimiMapping = {
    {"upsample_partial", "var_82"},      {"attn0_cache", "var_262"},          {"attn0_offset", "var_840"},
    {"attn0_end_offset", "new_end_offset_1"}, {"attn1_cache", "var_479"},     {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"}, {"conv0_prev", "var_607"},        {"conv0_first", "conv0_first"},
    {"convtr0_partial", "var_634"},      {"res0_conv0_prev", "var_660"},      {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"}, {"res0_conv1_first", "res0_conv1_first"}, {"convtr1_partial", "var_700"},
    {"res1_conv0_prev", "var_726"},      {"res1_conv0_first", "res1_conv0_first"}, {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"}, {"convtr2_partial", "var_766"}, {"res2_conv0_prev", "var_792"},
    {"res2_conv0_first", "res2_conv0_first"}, {"res2_conv1_prev", "res2_conv1_prev"}, {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},      {"conv_final_first", "conv_final_first"}};

constexpr auto f32 = MLMultiArrayDataType::float32;
// Axis 0 holds the key and value halves and axis 2 the positions. The last two axes make 16 x 64 =
// 1024 values, the width of one conditioning vector.
const Shape cacheShape = {2, 1, cachePositions, 16, 64};

void addCacheInputs(ModelWriter& writer) {
  for (int i = 0; i < 6; ++i) {
    writer.input("cache" + std::to_string(i), f32, cacheShape).input("position" + std::to_string(i), f32, {1});
  }
}

// Every layer: its cache with `update` ([2, 1, 1, 16, 64]) written at its position, and the
// position + 1, under the model's generated names. The first position output takes the model
// work's zero (fed by `workInput`).
void addCacheUpdates(ModelWriter& writer, const std::string& update, const LayerNames& names, const ModelWork& work,
                     const std::string& workInput, int layers = 6) {
  writer.constant("one", f32, {1}, {1.0f});
  for (int i = 0; i < layers; ++i) {
    const std::string position = "position" + std::to_string(i);
    // Only layer 0's position goes through the work. With position0 = 3, the update lands at index
    // 3 of axis 2 and the output is 4.
    const std::string next = i == 0 ? beforeWork(work, names.positionKeys[i]) : names.positionKeys[i];
    writer.op("slice_update", {"cache" + std::to_string(i), update, position}, {names.cacheKeys[i]}, {{"axis", 2}})
        .op("add", {position, "one"}, {next})
        .output(names.cacheKeys[i], f32, cacheShape)
        .output(names.positionKeys[i], f32, {1});
  }
  addModelWork(writer, work, workInput, names.positionKeys[0]);
}

}  // namespace

std::vector<float> logitsFrom(std::int64_t position, float at, float before) {
  std::vector<float> table(cachePositions, before);
  // A negative position starts at 0, and one of cachePositions or more leaves the whole table at
  // `before`. With position 3, entries 0 to 2 hold `before` and 3 to 511 hold `at`.
  for (std::int64_t p = std::max<std::int64_t>(position, 0); p < cachePositions; ++p) table[static_cast<std::size_t>(p)] = at;
  return table;
}

void writeCondStep(const fs::path& repoFolder, const ModelWork& work) {
  ModelWriter writer;
  writer.input("conditioning", f32, {1, 1, 1024});
  addCacheInputs(writer);
  // One vector of 1024 becomes a single cache position; the concat then doubles it along axis 0 to
  // the [2, 1, 1, 16, 64] that the cache update takes.
  writer.op("reshape", {"conditioning"}, {"token"}, {{"shape", {1, 1, 1, 16, 64}}})
      .op("concat", {"token", "token"}, {"keyValue"}, {{"axis", 0}});
  addCacheUpdates(writer, "keyValue", condStepNames, work, "conditioning");
  writer.writeCompiled(repoFolder, "cond_step");
}

void writeFlowLmStep(const fs::path& repoFolder, const FlowLmScript& script) {
  ModelWriter writer;
  writer.input("sequence", f32, {1, 1, 32}).input("bos_emb", f32, {32});
  addCacheInputs(writer);
  // Repeats layer 0's position across the whole output: at position 7 it is 1024 sevens, which
  // shows a test which step made it.
  writer.op("reshape", {"position0"}, {"row"}, {{"shape", {1, 1}}})
      .op("expand", {"row"}, {"input"}, {{"shape", {1, 1024}}})
      .output("input", f32, {1, 1024});
  // The table must hold exactly cachePositions values to fit the constant's shape. position0 has
  // shape [1], so the gathered logit has it too.
  if (script.logit == FlowLmScript::Logit::table) {
    writer.constant("logits", f32, {cachePositions}, script.logitByPosition)
        .op("gather", {"logits", "position0"}, {"var_2582"}, {{"axis", 0}});
  } else {
    // The slice keeps all three axes, [1, 1, 1], so a reshape brings the logit to the declared
    // [1].
    writer.op("slice", {"sequence"}, {"first"}, {{"axis", 2}, {"start", 0}, {"end", 1}})
        .op("reshape", {"first"}, {"var_2582"}, {{"shape", {1}}});
  }
  writer.output("var_2582", f32, {1});
  // 2 x 16 x 64 = 2048 zeros: one position's worth of keys and values.
  writer.constant("nothing", f32, {2, 1, 1, 16, 64}, std::vector<float>(2048, 0.0f));
  // The work waits for the position: "sequence" is all NaN on a chunk's first frame.
  addCacheUpdates(writer, "nothing", flowLmStepNames, script.work, "position0", script.withoutLastPosition ? 5 : 6);
  // Layer 5 still takes its position input and returns its cache; only the position output is
  // absent.
  if (script.withoutLastPosition) {
    writer.op("slice_update", {"cache5", "nothing", "position5"}, {flowLmStepNames.cacheKeys[5]}, {{"axis", 2}})
        .output(flowLmStepNames.cacheKeys[5], f32, cacheShape);
  }
  writer.writeCompiled(repoFolder, "flowlm_step");
}

void writeFlowDecoder(const fs::path& repoFolder, const FlowDecoderScript& script) {
  ModelWriter writer;
  writer.input("transformer_out", f32, {1, 1024}).input("latent", f32, {1, 32}).input("s", f32, {1, 1}).input("t", f32, {1, 1});
  if (script.stepTimes) {
    // Thirty zeros after s and t fill the latent width of 32.
    writer.constant("rest", f32, {1, 30}, std::vector<float>(30, 0.0f))
        .op("concat", {"s", "t", "rest"}, {beforeWork(script.work, script.outputName)}, {{"axis", 1}});
  } else {
    writer.constant("constant", f32, {1, 32}, std::vector<float>(32, script.velocity))
        .op("identity", {"constant"}, {beforeWork(script.work, script.outputName)});
  }
  writer.output(script.outputName, f32, {1, 32});
  addModelWork(writer, script.work, "latent", script.outputName);
  writer.writeCompiled(repoFolder, "flow_decoder");
}

void writeMimiDecoder(const fs::path& repoFolder, const MimiDecoderScript& script) {
  ModelWriter writer;
  writer.input("latent", f32, {1, 32});
  for (const auto& [input, output] : mimiMapping) writer.input(input, f32, {1});
  // Each half is one value repeated 960 times, and joined they make the 1920 samples. With
  // latent[0] = 0.5 and attn0_offset = 2, the audio is 960 samples of 0.5, then 960 of 2.
  writer.constant("one", f32, {1}, {1.0f})
      .op("slice", {"latent"}, {"first"}, {{"axis", 1}, {"start", 0}, {"end", 1}})
      .op("tile", {"first"}, {"latentHalf"}, {{"reps", {1, 960}}})
      .op("reshape", {"attn0_offset"}, {"counter"}, {{"shape", {1, 1}}})
      .op("tile", {"counter"}, {"counterHalf"}, {{"reps", {1, 960}}})
      .op("concat", {"latentHalf", "counterHalf"}, {beforeWork(script.work, "var_821")}, {{"axis", 1}})
      .output("var_821", script.float16Audio ? MLMultiArrayDataType::float16 : f32, {1, 1920});
  addModelWork(writer, script.work, "latent", "var_821");
  for (const auto& [input, output] : mimiMapping) {
    const std::string name = output;
    // Compared with the output name, not the input's: "var_262" drops attn0_cache's output, while
    // that input stays declared.
    if (name == script.leftOut) continue;
    // The one state that changes. Fed back by the caller, it counts the frames, and the second
    // half of the audio shows the count before this frame's increment.
    if (name == "var_840") {
      writer.op("add", {"attn0_offset", "one"}, {name});
    } else if (name != input) {
      writer.op("identity", {input}, {name});
    }
    writer.output(name, f32, {1});
  }
  writer.writeCompiled(repoFolder, "mimi_decoder_v2");
}

void writeMimiInitialState(const fs::path& repoFolder) {
  nlohmann::json states = nlohmann::json::object();
  const auto add = [&](const std::string& name) {
    // The size in bytes is that of the single float32 written to the state's file.
    states[name] = {{"shape", {1}}, {"bytes", 4}};
    writeFile(repoFolder / "constants_bin" / "mimi_init_state" / (name + ".bin"), floatBytes({0.25f}));
  };
  for (const auto& [input, output] : mimiMapping) {
    // Matches the end offsets too, so four of the 26 rows are passed over.
    if (input.find("offset") == std::string::npos) add(input);
  }
  add("extra_state");
  writeFile(repoFolder / "constants_bin" / "manifest.json", nlohmann::json{{"mimi_init_state", states}}.dump());
}

void writeMimiEncoder(const fs::path& folder, const MimiEncoderScript& script) {
  ModelWriter writer;
  // The default length is 13 frames of 1920 samples, and the range allows 1 to 400 frames. The
  // reshape needs a whole number of frames: 3840 samples give 2 frames, so an output of [1, 2,
  // width].
  writer.input("audio", f32, {1, 1, 24960}, {{1, 1}, {1, 1}, {1920, 1920 * 400}})
      .op("reshape", {"audio"}, {"frames"}, {{"shape", {1, -1, 1920}}})
      .op("reduce_mean", {"frames"}, {"means"}, {{"axes", {2}}, {"keepdims", true}})
      .op("expand", {"means"}, {"conditioning"}, {{"shape", {1, -1, script.width}}})
      .output("conditioning", script.float16 ? MLMultiArrayDataType::float16 : f32, {1, 13, script.width},
              {{1, 1}, {1, 400}, {script.width, script.width}});
  writer.writeCompiled(folder, "mimi_encoder");
}

void writeSynthesisRepository(const fs::path& repoFolder, const FlowLmScript& flowLm, const FlowDecoderScript& flowDecoder,
                              const MimiDecoderScript& mimi, const ModelWork& condStepWork) {
  writeCondStep(repoFolder, condStepWork);
  writeFlowLmStep(repoFolder, flowLm);
  writeFlowDecoder(repoFolder, flowDecoder);
  writeMimiDecoder(repoFolder, mimi);
  writeConstants(repoFolder);
  writeVoice(repoFolder, "alba");
  writeMimiInitialState(repoFolder);
}

}  // namespace testing_support::pocket_tts::scripted
