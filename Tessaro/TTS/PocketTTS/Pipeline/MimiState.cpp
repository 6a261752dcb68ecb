/*
 * Loads the Mimi decoder's starting state from disk and carries it from frame to frame.
 * loadMimiInitialState reads the manifest, sizes and fills one tensor per usable member, and adds
 * the attention offsets the manifest lacks. runMimiDecoder then feeds the whole map to the model
 * with a latent, reads the audio, and replaces tensors by the model's outputs as mimiStateMapping
 * pairs them. Frames must be decoded in order on one state, since each call starts from what the
 * previous one stored.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/MimiState.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/ModelOutputReads.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro::PocketTtsSynthesizer {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::Shape;

// A manifest of the real bundle is a few kilobytes.
constexpr std::uint64_t maxManifestBytes = 16u << 20;

constexpr const char* offsetStates[] = {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"};

// One usable manifest member: its shape and the bytes of its file to load (negative: none).
struct StateInfo {
  // Dimensions are kept as the manifest gives them, so they can still be negative or the list
  // empty; loadMimiInitialState deals with both.
  Shape shape;
  std::int64_t bytes = 0;
};

// Integers beyond the signed 64-bit range read as its largest value, which every size check
// refuses.
std::int64_t clampedInteger(const nlohmann::json& value) {
  // The JSON value must already be known to be an integer. Without the clamp, 2^63 would convert
  // to a negative number and could pass for a state with no file to load.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return value.get<std::int64_t>();
}

// Returns nothing instead of throwing, so one malformed member does not stop the load. A dimension
// written as 2.0 counts as a float and makes the whole member unusable.
std::optional<StateInfo> stateInfo(const nlohmann::json& info) {
  if (!info.is_object()) return std::nullopt;
  const auto shape = info.find("shape");
  const auto bytes = info.find("bytes");
  if (shape == info.end() || !shape->is_array() || bytes == info.end() || !bytes->is_number_integer()) {
    return std::nullopt;
  }
  StateInfo state;
  for (const auto& dimension : *shape) {
    if (!dimension.is_number_integer()) return std::nullopt;
    state.shape.push_back(clampedInteger(dimension));
  }
  state.bytes = clampedInteger(*bytes);
  return state;
}

[[noreturn]] void failState(const std::string& name, const std::string& problem) {
  throw PocketTTSError::processingFailed("Mimi state " + name + " " + problem);
}

// Fills the tensor's first bytes / 4 values from the state's file, after checking that they fit
// the tensor and that the file holds all the bytes the manifest promises.
void loadValues(MLMultiArray& tensor, const std::string& name, std::uint64_t bytes, const fs::path& stateFolder) {
  // Whole floats only: 10 bytes give 2 values, so 8 bytes are read, although the file must still
  // hold all 10.
  const std::uint64_t values = bytes / sizeof(float);
  if (values > static_cast<std::uint64_t>(tensor.count())) {
    failState(name, "has " + std::to_string(bytes) + " bytes in manifest.json but only " +
                        std::to_string(tensor.count()) + " values");
  }
  // The name comes from the manifest, so its path is checked to stay in the folder before the file
  // is touched.
  const fs::path file = platform::containedPath(stateFolder, name + ".bin");
  const auto fileBytes = fs::file_size(file);
  if (fileBytes < bytes) {
    failState(name, "file holds " + std::to_string(fileBytes) + " bytes, fewer than the " + std::to_string(bytes) +
                        " of manifest.json");
  }
  platform::readFileStart(file, tensor.data<float>(), static_cast<std::size_t>(values * sizeof(float)));
}

std::shared_ptr<MLMultiArray> zeroScalar() { return MLMultiArray::fromFloats({1}, {0.0f}); }

}  // namespace

MimiState loadMimiInitialState(const fs::path& repoDirectory) {
  const fs::path constants = repoDirectory / "constants_bin";
  const fs::path stateFolder = constants / "mimi_init_state";
  const auto manifest = nlohmann::json::parse(platform::readWholeFile(constants / "manifest.json", maxManifestBytes));
  const auto states = manifest.is_object() ? manifest.find("mimi_init_state") : manifest.end();
  if (!manifest.is_object() || states == manifest.end() || !states->is_object()) {
    throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");
  }

  MimiState state;
  std::uint64_t totalValues = 0;
  for (const auto& [name, info] : states->items()) {
    const auto parsed = stateInfo(info);
    if (!parsed) continue;
    // Negative or empty shapes are left to the platform, which refuses them; sizes are bounded
    // here before anything is allocated.
    const bool measurable = !parsed->shape.empty() && std::ranges::all_of(parsed->shape, [](auto d) { return d >= 0; });
    if (measurable) {
      // The limit is what the earlier states left over. After 4,000,000 of the 16,777,216 values,
      // the next state may take 12,777,216. A state beyond that fails, so the total never passes
      // the maximum and the subtraction cannot wrap.
      const auto values = platform::ml::checkedElementCount(parsed->shape, maxMimiStateValues - totalValues);
      if (!values) failState(name, "shape " + platform::ml::describe(parsed->shape) + " is too large");
      totalValues += *values;
    }
    auto tensor = MLMultiArray::make(parsed->shape, MLMultiArrayDataType::float32);
    // A byte count of 0 or less means no file is needed and the tensor keeps its zeros; the test
    // also comes before the cast to unsigned, which would turn a negative count into a huge one.
    if (parsed->bytes >= 1 && tensor->count() > 0) {
      loadValues(*tensor, name, static_cast<std::uint64_t>(parsed->bytes), stateFolder);
    }
    state.tensors[name] = std::move(tensor);
  }
  for (const char* name : offsetStates) {
    // runMimiDecoder sends just the tensors in the map, so an offset left out here would be
    // missing from the first prediction. Values the manifest did supply are kept.
    if (!state.tensors.contains(name)) state.tensors[name] = zeroScalar();
  }
  return state;
}

// The output names follow no rule that could replace the table: some repeat the input's name,
// others are numbered, and attn0 ends in new_end_offset_1 while attn1 has the bare new_end_offset.
// A wrong pair whose output exists would raise no error here and would feed one layer's state to
// another.
const std::array<std::pair<const char*, const char*>, 26> mimiStateMapping = {{
    {"upsample_partial", "var_82"},
    {"attn0_cache", "var_262"},
    {"attn0_offset", "var_840"},
    {"attn0_end_offset", "new_end_offset_1"},
    {"attn1_cache", "var_479"},
    {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"},
    {"conv0_prev", "var_607"},
    {"conv0_first", "conv0_first"},
    {"convtr0_partial", "var_634"},
    {"res0_conv0_prev", "var_660"},
    {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"},
    {"res0_conv1_first", "res0_conv1_first"},
    {"convtr1_partial", "var_700"},
    {"res1_conv0_prev", "var_726"},
    {"res1_conv0_first", "res1_conv0_first"},
    {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"},
    {"convtr2_partial", "var_766"},
    {"res2_conv0_prev", "var_792"},
    {"res2_conv0_first", "res2_conv0_first"},
    {"res2_conv1_prev", "res2_conv1_prev"},
    {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},
    {"conv_final_first", "conv_final_first"},
}};

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const platform::ml::MLModel& model) {
  std::map<std::string, platform::ml::MLFeatureValue> features;
  // A latent of 40 values is cut to its first 32. The minimum is needed because taking 32 from a
  // shorter span is undefined.
  features.emplace("latent", platform::ml::MLFeatureValue(floatArray({1, 32}, latent.first(std::min<std::size_t>(latent.size(), 32)))));
  // emplace keeps an existing entry, so a state named "latent" could not displace the frame's
  // latent. States outside the mapping are sent too and stay the same in every step.
  for (const auto& [name, tensor] : state.tensors) features.emplace(name, platform::ml::MLFeatureValue(tensor));
  const auto result = model.prediction(platform::ml::MLDictionaryFeatureProvider(std::move(features)));
  const auto audio = requireOutput(*result, "var_821", "Missing Mimi audio output");
  // The samples are copied out before the state changes, so a missing or short audio output leaves
  // the state at the previous frame.
  std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame, "Mimi audio output \"var_821\"");
  for (const auto& [input, output] : mimiStateMapping) {
    // A missing output throws after the rows before it were replaced. The state then mixes two
    // frames and must not be used for further decoding.
    state.tensors[input] = requireOutput(*result, output, std::string("Missing Mimi state output: ") + output + " (for " + input + ")");
  }
  return samples;
}

}  // namespace tessaro::PocketTtsSynthesizer
