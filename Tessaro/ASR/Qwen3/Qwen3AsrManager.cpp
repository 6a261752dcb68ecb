#include "Tessaro/ASR/Qwen3/Qwen3AsrManager.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <chrono>
#include <cstring>
#include <limits>

#include "Platform/DSP/FloatLanes.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

using platform::LogLevel;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::Shape;
using Language = Qwen3AsrConfig::Language;
using MelSpectrogram = std::vector<std::vector<float>>;

namespace {

const platform::SystemLog& log() {
  static const platform::SystemLog instance("Tessaro", "Qwen3AsrManager");
  return instance;
}

using Clock = std::chrono::steady_clock;


constexpr std::int64_t hidden = Qwen3AsrConfig::hiddenSize;
constexpr std::int64_t rotaryWidth = Qwen3RoPE::headDim;
constexpr std::int64_t cacheCapacity = Qwen3AsrConfig::maxCacheSeqLen;
constexpr float maskedOut = -1000000000.0f;

// A dense float32 array over memory the caller keeps alive for the array's use.
std::shared_ptr<MLMultiArray> borrowed(float* data, Shape shape) {
  Shape strides = platform::ml::denseStrides(shape);
  return std::make_shared<MLMultiArray>(data, std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
}

// The multi-array output `name`, or null when the model gave none.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& outputs, const std::string& name) {
  const auto value = outputs.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// Row-major values of `array` as one float run: in place when it is dense float32, otherwise
// converted through `scratch`. The caller has checked the element count it will read.
const float* denseValues(const MLMultiArray& array, std::vector<float>& scratch) {
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) return array.data<float>();
  scratch.resize(static_cast<std::size_t>(array.count()));
  array.readFloats(scratch.data());
  return scratch.data();
}

// Encoder output frames of a window of `n` mel frames: 13 for a full window, ceil(n / 8) else.
std::int64_t framesOfWindow(std::int64_t n) {
  return n == Qwen3AsrConfig::melWindowSize ? Qwen3AsrConfig::outputFramesPerWindow
                                            : (n + Qwen3AsrConfig::convDownsampleFactor - 1) / Qwen3AsrConfig::convDownsampleFactor;
}

// All encoder frames of the spectrogram, frame after frame (1024 floats each).
std::vector<float> encodeAudio(const MelSpectrogram& mel, const MLModel& encoder) {
  const std::int64_t frames = mel.empty() ? 0 : static_cast<std::int64_t>(mel[0].size());
  constexpr std::int64_t bands = Qwen3AsrConfig::numMelBins;
  constexpr std::int64_t window = Qwen3AsrConfig::melWindowSize;
  std::vector<float> features;
  if (frames == 0) return features;
  const auto input = MLMultiArray::make({1, bands, window}, MLMultiArrayDataType::float32);
  float* values = input->data<float>();
  const MLDictionaryFeatureProvider inputs({{"mel_input", input}});
  std::vector<float> scratch;
  for (std::int64_t start = 0; start < frames; start += window) {
    const std::int64_t n = std::min(frames, start + window) - start;
    std::fill_n(values, bands * window, 0.0f);
    for (std::int64_t b = 0; b < std::min<std::int64_t>(bands, static_cast<std::int64_t>(mel.size())); ++b) {
      const auto& row = mel[static_cast<std::size_t>(b)];
      const std::int64_t available = std::clamp<std::int64_t>(static_cast<std::int64_t>(row.size()) - start, 0, n);
      if (available > 0) std::copy_n(row.data() + start, available, values + b * window);
    }
    const auto outputs = encoder.prediction(inputs);
    const auto array = outputArray(*outputs, "audio_features");
    if (!array) throw Qwen3AsrError::encoderFailed("No audio_features output");
    const std::int64_t count = framesOfWindow(n) * hidden;
    if (array->count() < count) {
      throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(array->count()) + " values, fewer than the " +
                                         std::to_string(count) + " of " + std::to_string(framesOfWindow(n)) + " frames");
    }
    const float* read = denseValues(*array, scratch);
    features.insert(features.end(), read, read + count);
  }
  return features;
}

// Prompt embeddings (L x 1024): token rows, with the placeholders replaced by the audio frames
// in order while frames remain.
std::vector<float> embedAndMerge(const std::vector<std::int32_t>& prompt, const std::vector<float>& audioFeatures,
                                 const EmbeddingWeights& weights) {
  std::vector<float> embeddings(prompt.size() * static_cast<std::size_t>(hidden));
  const std::size_t audioFrames = audioFeatures.size() / static_cast<std::size_t>(hidden);
  std::size_t nextFrame = 0;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    float* row = embeddings.data() + i * static_cast<std::size_t>(hidden);
    if (prompt[i] == Qwen3AsrConfig::audioTokenId && nextFrame < audioFrames) {
      std::copy_n(audioFeatures.data() + nextFrame++ * static_cast<std::size_t>(hidden), hidden, row);
    } else {
      weights.copyEmbedding(prompt[i], row);
    }
  }
  return embeddings;
}

// The causal prefill mask: 0 where the key is at or before the query, -1e9 above the diagonal.
std::vector<float> createPrefillMask(std::int64_t seqLen) {
  std::vector<float> mask(static_cast<std::size_t>(seqLen * seqLen), 0.0f);
  for (std::int64_t query = 0; query < seqLen; ++query) {
    std::fill(mask.begin() + query * seqLen + query + 1, mask.begin() + (query + 1) * seqLen, maskedOut);
  }
  return mask;
}

// One decoder call with the transcription's state; returns the next token (the argmax of the
// first 151936 logits, the lowest index on a tie).
class DecoderSteps {
 public:
  DecoderSteps(const MLModel& decoder) : decoder_(decoder), state_(decoder.makeState()) {}

  std::int64_t next(const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs) {
    const auto outputs = decoder_.prediction(MLDictionaryFeatureProvider(inputs), *state_);
    const auto logits = outputArray(*outputs, "logits");
    if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    if (logits->count() < Qwen3AsrConfig::vocabSize) {
      throw Qwen3AsrError::decoderFailed("logits holds " + std::to_string(logits->count()) + " values, fewer than " +
                                         std::to_string(Qwen3AsrConfig::vocabSize));
    }
    const float* values = denseValues(*logits, scratch_);
    return Qwen3AsrManager::argmax(values, Qwen3AsrConfig::vocabSize);
  }

 private:
  const MLModel& decoder_;
  std::shared_ptr<platform::ml::MLState> state_;
  std::vector<float> scratch_;
};

std::vector<std::int32_t> generate(std::vector<float>& embeddings, std::int64_t promptLength, std::int64_t maxNewTokens,
                                   const Qwen3AsrModels& models, const Qwen3RoPE& rope) {
  const std::int64_t length = promptLength;
  DecoderSteps decoder(*models.decoderStateful);
  if (length < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  const std::int64_t budget = std::min(maxNewTokens, cacheCapacity - length);
  if (budget < 1) {
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(length) + " exceeds cache capacity " +
                                          std::to_string(cacheCapacity));
  }
  const auto prefillStart = Clock::now();
  auto [cosines, sines] = rope.computeRange(0, length);
  auto mask = createPrefillMask(length);
  std::int64_t token = decoder.next({{"hidden_states", borrowed(embeddings.data(), {1, length, hidden})},
                                     {"position_cos", borrowed(cosines.data(), {1, length, rotaryWidth})},
                                     {"position_sin", borrowed(sines.data(), {1, length, rotaryWidth})},
                                     {"attention_mask", borrowed(mask.data(), {1, 1, length, length})}});
  std::vector<std::int32_t> generated;
  if (!Qwen3AsrConfig::isEosToken(token)) generated.push_back(static_cast<std::int32_t>(token));
  log().log(LogLevel::debug, "Prefill: " + describeFixed(secondsSince(prefillStart), 3) + "s for " +
                                 std::to_string(length) + " tokens");
  if (generated.empty()) return generated;

  const auto decodeStart = Clock::now();
  const auto stepHidden = MLMultiArray::make({1, 1, hidden}, MLMultiArrayDataType::float32);
  const auto stepCos = MLMultiArray::make({1, 1, rotaryWidth}, MLMultiArrayDataType::float32);
  const auto stepSin = MLMultiArray::make({1, 1, rotaryWidth}, MLMultiArrayDataType::float32);
  std::vector<float> zeros(static_cast<std::size_t>(cacheCapacity), 0.0f);  // every step mask is a prefix
  for (std::int64_t position = length; static_cast<std::int64_t>(generated.size()) < budget;) {
    models.embeddingWeights->copyEmbedding(generated.back(), stepHidden->data<float>());
    rope.fill(position, stepCos->data<float>(), stepSin->data<float>());
    ++position;
    token = decoder.next({{"hidden_states", stepHidden},
                          {"position_cos", stepCos},
                          {"position_sin", stepSin},
                          {"attention_mask", borrowed(zeros.data(), {1, 1, 1, position})}});
    if (Qwen3AsrConfig::isEosToken(token)) break;
    generated.push_back(static_cast<std::int32_t>(token));
  }
  const double seconds = secondsSince(decodeStart);
  const double perToken = generated.empty() ? 0.0 : seconds / static_cast<double>(generated.size()) * 1000.0;
  log().log(LogLevel::debug, "Decode: " + describeFixed(seconds, 3) + "s for " + std::to_string(generated.size()) +
                                 " tokens (" + describeFixed(perToken, 1) + "ms/tok)");
  return generated;
}

// Bytes 33...126, 161...172 and 174...255 stand for themselves; the other 68, in increasing
// order, for the scalars 256...323.
std::array<std::uint32_t, 256> byteToScalar() {
  std::array<std::uint32_t, 256> table{};
  std::uint32_t next = 256;
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    table[byte] = printable ? byte : next++;
  }
  return table;
}

// Bytes a UTF-8 sequence starting with `lead` takes; 0 for a byte that cannot start one.
std::size_t sequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager(EmbeddingWeights::ProcessorCheck processor) : processor_(std::move(processor)) {}

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, platform::ml::MLComputeUnits computeUnits) {
  // Loading can take long: it runs without the lock, so transcriptions go on with the old set.
  Qwen3AsrModels loaded = Qwen3AsrModels::load(folder, computeUnits, processor_);
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(loaded);
  }
  log().log(LogLevel::info, "Qwen3-ASR models (2-model pipeline) loaded successfully");
}

bool Qwen3AsrManager::isLoaded() const {
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                                        std::int64_t maxNewTokens) {
  std::lock_guard lock(mutex_);
  const MelSpectrogram mel = melExtractor_.compute(audioSamples);
  if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
  return transcribeLocked(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, Language language,
                                        std::int64_t maxNewTokens) {
  return transcribe(audioSamples, std::string(Qwen3AsrConfig::englishName(language)), maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const MelSpectrogram& melSpectrogram, const std::optional<std::string>& language,
                                        std::int64_t maxNewTokens) {
  std::lock_guard lock(mutex_);
  return transcribeLocked(melSpectrogram, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribeLocked(const MelSpectrogram& mel, const std::optional<std::string>& language,
                                              std::int64_t maxNewTokens) {
  if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
  // Checked before any model runs: no budget could ever start generating.
  if (maxNewTokens < 1) throw Qwen3AsrError::generationFailed("maxNewTokens must be at least 1");
  const Qwen3AsrModels& models = *models_;
  const auto start = Clock::now();
  std::optional<Language> resolved;
  if (language) {
    resolved = Qwen3AsrConfig::languageFrom(*language);
    if (!resolved) log().log(LogLevel::error, "Unknown language '" + *language + "', using automatic detection");
  }
  const auto audioStart = Clock::now();
  const std::vector<float> audioFeatures = encodeAudio(mel, *models.audioEncoder);
  const double audioSeconds = secondsSince(audioStart);
  const auto prompt = buildPromptTokens(static_cast<std::int64_t>(audioFeatures.size()) / hidden, resolved);
  const auto embedStart = Clock::now();
  std::vector<float> embeddings = embedAndMerge(prompt, audioFeatures, *models.embeddingWeights);
  const double embedSeconds = secondsSince(embedStart);
  const auto generateStart = Clock::now();
  const auto ids = generate(embeddings, static_cast<std::int64_t>(prompt.size()), maxNewTokens, models, rope_);
  const double generateSeconds = secondsSince(generateStart);
  std::string text = decodeTokens(ids, *models.vocabulary);
  log().log(LogLevel::debug, "Timing: audio=" + describeFixed(audioSeconds, 2) + "s embed=" + describeFixed(embedSeconds, 2) +
                                 "s gen=" + describeFixed(generateSeconds, 2) + "s total=" +
                                 describeFixed(secondsSince(start), 2) + "s prompt=" + std::to_string(prompt.size()) +
                                 " decoded=" + std::to_string(ids.size()));
  return text;
}

std::vector<std::int32_t> Qwen3AsrManager::buildPromptTokens(std::int64_t numAudioFrames, std::optional<Language> language) {
  std::vector<std::int32_t> tokens = {Qwen3AsrConfig::imStartTokenId, Qwen3AsrConfig::systemTokenId,
                                      Qwen3AsrConfig::newlineTokenId};
  if (language) {
    const auto& task = Qwen3AsrConfig::taskTokens(*language);
    tokens.insert(tokens.end(), task.begin(), task.end());
  }
  tokens.insert(tokens.end(), {Qwen3AsrConfig::imEndTokenId, Qwen3AsrConfig::newlineTokenId, Qwen3AsrConfig::imStartTokenId,
                               Qwen3AsrConfig::userTokenId, Qwen3AsrConfig::newlineTokenId, Qwen3AsrConfig::audioStartTokenId});
  tokens.insert(tokens.end(), static_cast<std::size_t>(std::max<std::int64_t>(numAudioFrames, 0)),
                Qwen3AsrConfig::audioTokenId);
  tokens.insert(tokens.end(), {Qwen3AsrConfig::audioEndTokenId, Qwen3AsrConfig::imEndTokenId, Qwen3AsrConfig::newlineTokenId,
                               Qwen3AsrConfig::imStartTokenId, Qwen3AsrConfig::assistantTokenId, Qwen3AsrConfig::newlineTokenId});
  return tokens;
}

namespace {

// The argmax of a decoder step reads 151936 logits once, block by block: the largest value of
// each block on the widest vectors the processor has, with four independent accumulators so
// that the maxima of one step do not wait on the last step's; then the first place holding
// the overall largest is looked for only in the first block that reached it. The kernel is
// written once over a lane count with the compiler's generic vectors and compiled for each
// width; the width is chosen at run time. (Vector compares are avoided: GCC 12 turns 512-bit
// ones into scalar code, while the select below becomes one vector maximum.)
constexpr std::int64_t qwen3ArgmaxBlock = 1024;  // values per block: a whole number of steps at every width
constexpr float qwen3ArgmaxLowest = -std::numeric_limits<float>::infinity();

// The largest of one block's values; NaN never wins (an all-NaN block gives -infinity).
template <int Width>
[[gnu::always_inline]] inline float qwen3BlockLargest(const float* values) {
  using Lanes = typename platform::dsp::FloatLanes<Width>::Type;
  // Four named accumulators: an array of them stays in memory under GCC and chains every step
  // through a store and a load.
  Lanes best0 = Lanes{} + qwen3ArgmaxLowest, best1 = best0, best2 = best0, best3 = best0;
  Lanes lanes0, lanes1, lanes2, lanes3;
  for (std::int64_t i = 0; i < qwen3ArgmaxBlock; i += 4 * Width) {
    platform::dsp::loadLanes(values + i, lanes0);
    platform::dsp::loadLanes(values + i + Width, lanes1);
    platform::dsp::loadLanes(values + i + 2 * Width, lanes2);
    platform::dsp::loadLanes(values + i + 3 * Width, lanes3);
    best0 = lanes0 > best0 ? lanes0 : best0;  // NaN compares false and never wins
    best1 = lanes1 > best1 ? lanes1 : best1;
    best2 = lanes2 > best2 ? lanes2 : best2;
    best3 = lanes3 > best3 ? lanes3 : best3;
  }
  const Lanes pairs = best0 > best1 ? best0 : best1;
  const Lanes others = best2 > best3 ? best2 : best3;
  const Lanes merged = pairs > others ? pairs : others;
  float each[Width];
  std::memcpy(each, &merged, sizeof each);
  for (int half = Width / 2; half > 0; half /= 2) {
    for (int l = 0; l < half; ++l) each[l] = each[l + half] > each[l] ? each[l + half] : each[l];
  }
  return each[0];
}

template <int Width>
[[gnu::always_inline]] inline std::int64_t qwen3ArgmaxOnLanes(const float* values, std::int64_t count) {
  // The first block whose largest beats every earlier block's holds the first place of the
  // overall largest: a later block that only equals it never takes over.
  float largest = qwen3ArgmaxLowest;
  std::int64_t from = 0;
  std::int64_t start = 0;
  for (; start + qwen3ArgmaxBlock <= count; start += qwen3ArgmaxBlock) {
    const float blockLargest = qwen3BlockLargest<Width>(values + start);
    if (blockLargest > largest) largest = blockLargest, from = start;
  }
  float tailLargest = qwen3ArgmaxLowest;  // the last, shorter block
  for (std::int64_t i = start; i < count; ++i) tailLargest = values[i] > tailLargest ? values[i] : tailLargest;
  if (tailLargest > largest) largest = tailLargest, from = start;
  // Nothing above -infinity (all -infinity or NaN): the first -infinity, wherever it is.
  if (largest == qwen3ArgmaxLowest) from = 0;
  for (std::int64_t at = from; at < count; ++at) {
    if (values[at] == largest) return at;
  }
  return 0;  // every value NaN
}

std::int64_t qwen3ArgmaxPortable(const float* values, std::int64_t count) {
  return qwen3ArgmaxOnLanes<4>(values, count);  // 128-bit vectors: SSE2, NEON
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) std::int64_t qwen3ArgmaxAvx2(const float* values, std::int64_t count) {
  return qwen3ArgmaxOnLanes<8>(values, count);
}

__attribute__((target("avx512f"))) std::int64_t qwen3ArgmaxAvx512(const float* values, std::int64_t count) {
  return qwen3ArgmaxOnLanes<16>(values, count);
}

constexpr platform::dsp::FloatLanesKernels<Qwen3AsrManager::ArgmaxKernel> qwen3ArgmaxKernels{
    qwen3ArgmaxPortable, qwen3ArgmaxAvx2, qwen3ArgmaxAvx512};
#else
constexpr platform::dsp::FloatLanesKernels<Qwen3AsrManager::ArgmaxKernel> qwen3ArgmaxKernels{qwen3ArgmaxPortable, nullptr,
                                                                                            nullptr};
#endif

}  // namespace

std::int64_t Qwen3AsrManager::argmax(const float* values, std::int64_t count) { return argmaxKernel()(values, count); }

Qwen3AsrManager::ArgmaxKernel Qwen3AsrManager::argmaxKernel() noexcept {
  static const ArgmaxKernel kernel = qwen3ArgmaxKernels.widest();
  return kernel;
}

Qwen3AsrManager::ArgmaxKernel Qwen3AsrManager::argmaxWithLanes(int lanes) noexcept {
  return qwen3ArgmaxKernels.withLanes(lanes);
}

const std::unordered_map<std::uint32_t, std::uint8_t>& Qwen3AsrManager::bpeUnicodeToByte() {
  static const std::unordered_map<std::uint32_t, std::uint8_t> table = [] {
    std::unordered_map<std::uint32_t, std::uint8_t> inverse;
    const auto forward = byteToScalar();
    for (std::uint32_t byte = 0; byte < 256; ++byte) inverse.emplace(forward[byte], static_cast<std::uint8_t>(byte));
    return inverse;
  }();
  return table;
}

std::string Qwen3AsrManager::decodeUtf8Leniently(std::string_view bytes) {
  // A character cut at the end (its lead byte and only continuation bytes after it) is
  // dropped whole; whatever else is malformed becomes U+FFFD.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<std::uint8_t>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    if (sequenceLength(byte) > back) bytes.remove_suffix(back);
    break;
  }
  return platform::text::toValidUtf8(bytes);
}

std::string Qwen3AsrManager::decodeTokens(const std::vector<std::int32_t>& ids, const Qwen3AsrModels::Vocabulary& vocabulary) {
  auto first = std::find(ids.begin(), ids.end(), Qwen3AsrConfig::asrTextTokenId);
  first = first == ids.end() ? ids.begin() : first + 1;
  std::string joined;
  for (auto id = first; id != ids.end(); ++id) {
    if (const auto piece = vocabulary.find(*id); piece != vocabulary.end()) joined += piece->second;
  }
  const auto& toByte = bpeUnicodeToByte();
  std::string bytes;
  bytes.reserve(joined.size());
  for (std::size_t at = 0; at < joined.size();) {
    std::size_t length = 1;
    const char32_t scalar = platform::text::codePointAt(joined, at, &length);
    at += length;
    if (const auto byte = toByte.find(scalar); byte != toByte.end()) bytes.push_back(static_cast<char>(byte->second));
  }
  return platform::text::trimmed(decodeUtf8Leniently(bytes));
}

}  // namespace tessaro
