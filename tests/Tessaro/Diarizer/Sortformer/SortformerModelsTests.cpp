/*
 * Runs SortformerModels against small scripted models whose outputs can be predicted, so that
 * array shapes, copying, output reading and loading are checked without real weights. Helpers
 * build recognisable cache, FIFO and mel input; runMainModel copies it into the input arrays the
 * object owns, runs the model and reads the outputs back. Those arrays are reused from call to
 * call, which is why stale content is tested. The loading tests cover a local package, bundles
 * fetched from a hub, and the default compute units.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerModels.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/SortformerModelBuilder.hpp"

namespace sortformer_models_tests {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::SortformerConfig;
using tessaro::SortformerError;
using tessaro::SortformerModels;
using testing_support::SortformerModelBuilder;
using Variant = SortformerModelBuilder::Variant;

namespace {

// The input helpers and expected sizes derive from these three widths: embeddings per row,
// predictions per row and mel bands per frame.
constexpr std::int64_t dims = SortformerConfig::preEncoderDims;
constexpr std::int64_t speakers = SortformerConfig::numSpeakers;
constexpr std::int64_t bands = SortformerConfig::melFeatures;

// `rows` embedding rows whose first four dimensions are distinct probabilities and whose other
// dimensions hold values the model must not echo.
std::vector<float> embeddingRows(std::int64_t rows, float base) {
  std::vector<float> values(static_cast<std::size_t>(rows * dims), 0.75f);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Values rise by 0.00125 per speaker and by 0.005 per row, so a swapped row or column shows
    // up. Row 1, speaker 2 holds base + 0.01 × 6 / 8 = base + 0.0075.
    for (std::int64_t s = 0; s < speakers; ++s) values[r * dims + s] = base + 0.01f * static_cast<float>(r * speakers + s) / 8.0f;
  }
  return values;
}

// `frames` mel frames of silence (-16) in which every model frame f lifts band group f % 4
// to a level that depends on f.
std::vector<float> melFrames(std::int64_t frames) {
  std::vector<float> mel(static_cast<std::size_t>(frames * bands), -16.0f);
  for (std::int64_t f = 0; f < frames; ++f) {
    // Eight mel frames make one model frame, so the group changes every eighth row and returns to
    // 0 after 32 rows.
    const std::int64_t group = (f / 8) % speakers;
    // One band per mel frame is raised. Frame 17 has group 2, so band 64 + 17 = 81 gets -10 + 4 =
    // -6.
    mel[f * bands + group * 32 + f % 32] = -10.0f + static_cast<float>(f % 13);
  }
  return mel;
}

// Takes the first `columns` values of each of `count` rows that lie `width` values apart. With
// width 512 and columns 4 it extracts the probabilities from embedding rows, so they compare
// directly with prediction rows.
std::vector<float> rowsOf(const std::vector<float>& values, std::int64_t first, std::int64_t count, std::int64_t width,
                          std::int64_t columns) {
  std::vector<float> out;
  for (std::int64_t r = first; r < first + count; ++r) {
    out.insert(out.end(), values.begin() + r * width, values.begin() + r * width + columns);
  }
  return out;
}

// Returns the message of a failed run, or a fixed text when the run succeeds. Only SortformerError
// is turned into text; an exception of another type escapes and fails the calling test.
std::string inferenceError(const SortformerModels& models, std::int64_t melCount) {
  try {
    models.runMainModel(melFrames(melCount), melCount, {}, 0, {}, 0, SortformerConfig::default_());
  } catch (const SortformerError& error) {
    return error.what();
  }
  return "(no error)";
}

// Adds a shortcut to the hub fixture: scripted() builds a model of the wanted variant under the
// staging folder and wraps it directly, without going through either of the load functions.
class SortformerModelsTest : public hub_fixture::HubTest {
 protected:
  SortformerModels scripted(const SortformerConfig& config, Variant variant = Variant::standard) {
    return SortformerModels(config, SortformerModelBuilder(config, variant).load(staging.path() / "built"), 0.0);
  }
};

}  // namespace

// The chunk array is sized for both contexts plus the core, at eight mel frames per model frame:
// (1 + 6 + 7) × 8 = 112 for the default preset. FIFO and cache arrays have one row per frame they
// can hold.
TEST_F(SortformerModelsTest, ShapesTheInputArraysForEachPreset) {
  struct Case {
    const SortformerConfig& config;
    platform::ml::Shape chunk, fifo, cache;
  };
  const Case cases[] = {
      {SortformerConfig::default_(), {1, 112, 128}, {1, 40, 512}, {1, 188, 512}},
      {SortformerConfig::nvidiaLowLatency(), {1, 112, 128}, {1, 188, 512}, {1, 188, 512}},
      {SortformerConfig::nvidiaHighLatency(), {1, 3048, 128}, {1, 40, 512}, {1, 188, 512}},
  };
  for (const auto& c : cases) {
    const auto value = scripted(c.config);
    EXPECT_EQ(value.chunkArray->shape(), c.chunk);
    EXPECT_EQ(value.fifoArray->shape(), c.fifo);
    EXPECT_EQ(value.spkcacheArray->shape(), c.cache);
    // Each length travels as a single int32 value in an array of its own.
    for (const auto& length : {value.chunkLengthArray, value.fifoLengthArray, value.spkcacheLengthArray}) {
      EXPECT_EQ(length->shape(), platform::ml::Shape{1});
      EXPECT_EQ(length->dataType(), MLMultiArrayDataType::int32);
    }
    // The buffer must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(value.chunkArray->dataPointer()) % 64, 0u);
  }
}

// Valid rows are packed without gaps: cache first, then FIFO, then chunk. With 31 cache rows and
// 12 FIFO rows the chunk's predictions start at row 43, although the input arrays have room for
// 188 and 40. The cases cover empty, partly filled and completely full inputs.
TEST_F(SortformerModelsTest, ScriptedModelPacksCacheFifoAndChunkRows) {
  const auto& config = SortformerConfig::default_();
  const SortformerModelBuilder builder(config);
  const auto value = scripted(config);
  struct Case {
    std::int64_t cacheRows, fifoRows, melCount;
  };
  for (const auto& c : {Case{0, 0, 104}, Case{5, 0, 112}, Case{0, 7, 112}, Case{188, 40, 112}, Case{31, 12, 112}}) {
    SCOPED_TRACE(testing::Message() << c.cacheRows << " cache rows, " << c.fifoRows << " FIFO rows");
    const auto cache = embeddingRows(c.cacheRows, 0.1f);
    const auto fifo = embeddingRows(c.fifoRows, 0.6f);
    const auto mel = melFrames(c.melCount);
    const auto output = value.runMainModel(mel, c.melCount, cache, c.cacheRows, fifo, c.fifoRows, config);

    // The model sees the whole fixed-size array, so the expected predictions must be computed from
    // the mel padded with zeros to 112 frames. Zero is not the silence level of -16, so the
    // padding affects the last row when only 104 frames are given.
    auto padded = mel;
    padded.resize(112 * bands, 0.0f);
    const auto chunkPredictions = builder.framePredictions(padded);
    // The output keeps its full size for any input: 188 + 40 + 14 = 242 rows.
    ASSERT_EQ(output.predictions.size(), std::size_t(242 * speakers));
    EXPECT_EQ(rowsOf(output.predictions, 0, c.cacheRows, speakers, speakers), rowsOf(cache, 0, c.cacheRows, dims, speakers));
    EXPECT_EQ(rowsOf(output.predictions, c.cacheRows, c.fifoRows, speakers, speakers), rowsOf(fifo, 0, c.fifoRows, dims, speakers));
    EXPECT_EQ(rowsOf(output.predictions, c.cacheRows + c.fifoRows, 14, speakers, speakers), chunkPredictions);
    // Counts only the frames really supplied: 104 mel frames give 13, 112 give 14.
    EXPECT_EQ(output.chunkLength, c.melCount / 8);
    ASSERT_EQ(output.chunkEmbeddings.size(), std::size_t(14 * dims));
    // The scripted model stores each chunk frame's probabilities in the first four embedding
    // dimensions and zeros after them, so embeddings can be traced back to their frame when they
    // are fed in again.
    EXPECT_EQ(rowsOf(output.chunkEmbeddings, 0, 14, dims, speakers), chunkPredictions);
    EXPECT_TRUE(std::all_of(output.chunkEmbeddings.begin() + speakers, output.chunkEmbeddings.begin() + dims,
                            [](float v) { return v == 0.0f; }));
  }
}

// Checks the scripted model's own detector on real mel features: a speaker's tone has to drive
// that speaker alone.
TEST_F(SortformerModelsTest, ToneMakesItsSpeakerActiveAndSilenceNone) {
  const SortformerModelBuilder builder(SortformerConfig::default_());
  tessaro::NeMoMelSpectrogram front;
  for (int speaker = 0; speaker < speakers; ++speaker) {
    SCOPED_TRACE(testing::Message() << "speaker " << speaker);
    // One second of silence, one of the tone, one of silence: 37 model frames.
    std::vector<float> audio(48000, 0.0f);
    SortformerModelBuilder::addTone(audio, speaker, 16000, 32000);
    const auto predictions = builder.framePredictions(front.computeFlatTransposed(audio, 0.0f).mel);
    // 48000 samples give 300 mel frames, and 300 / 8 leaves 37 whole model frames.
    ASSERT_EQ(predictions.size(), std::size_t(37 * speakers));
    for (std::int64_t frame = 0; frame < 37; ++frame) {
      // A model frame spans 8 × 160 = 1280 samples, so the tone runs from 16000 / 1280 = 12.5 to
      // 32000 / 1280 = 25. Frame 13 is the first one entirely inside it and frame 24 the last.
      const bool inside = frame >= 13 && frame < 25;  // whole model frames within [1, 2) s
      const bool outside = frame < 12 || frame >= 26;  // frames 12 and 25 hold an edge
      for (std::int64_t s = 0; s < speakers; ++s) {
        const float p = predictions[frame * speakers + s];
        if (s == speaker && inside) {
          EXPECT_GT(p, 0.99f) << frame;
        } else if (s != speaker ? inside || outside : outside) {
          // Reached for the other speakers on every frame but the two edges, and for the tone's
          // own speaker only outside the tone. Nothing is asserted on edge frames, where the level
          // may be anywhere in between.
          EXPECT_LT(p, 0.01f) << frame << " " << s;
        }
      }
    }
  }
}

TEST_F(SortformerModelsTest, CopiesPadWithZerosAndWriteTheCountsGiven) {
  const auto& config = SortformerConfig::default_();
  const auto value = scripted(config);
  const auto cache = embeddingRows(3, 0.2f);
  // Fills the chunk and FIFO arrays completely and writes three cache rows, so that the shorter
  // second run has old values to clear.
  value.runMainModel(melFrames(112), 112, cache, 3, embeddingRows(40, 0.3f), 40, config);
  // A first chunk of 104 frames with an empty FIFO: the stale tail of every array is cleared.
  value.runMainModel(melFrames(104), 104, embeddingRows(2, 0.4f), 2, {}, 0, config);
  // Reads the input arrays after the second run; they still hold what was copied in for it.
  const auto chunk = value.chunkArray->floats();
  EXPECT_TRUE(std::all_of(chunk.begin() + 104 * bands, chunk.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(std::vector<float>(chunk.begin(), chunk.begin() + 104 * bands), melFrames(104));
  const auto fifo = value.fifoArray->floats();
  EXPECT_TRUE(std::all_of(fifo.begin(), fifo.end(), [](float v) { return v == 0.0f; }));
  const auto spkcache = value.spkcacheArray->floats();
  EXPECT_TRUE(std::all_of(spkcache.begin() + 2 * dims, spkcache.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(value.chunkLengthArray->value(std::int64_t{0}), 104);
  EXPECT_EQ(value.fifoLengthArray->value(std::int64_t{0}), 0);
  EXPECT_EQ(value.spkcacheLengthArray->value(std::int64_t{0}), 2);
}

// An output of the wrong element type, or an empty length array, is reported just like an absent
// one. Predictions and lengths share one message while embeddings have their own. The standard
// variant at the end shows that the same call succeeds on a sound model.
TEST_F(SortformerModelsTest, BrokenOutputsFailWithTheirMessage) {
  struct Case {
    Variant variant;
    const char* error;
  };
  const Case cases[] = {
      {Variant::halfPrecisionPredictions, "Inference failed: Missing model outputs"},
      {Variant::missingPredictions, "Inference failed: Missing model outputs"},
      {Variant::floatLengths, "Inference failed: Missing model outputs"},
      {Variant::emptyLengths, "Inference failed: Missing model outputs"},
      {Variant::missingEmbeddings, "Inference failed: Missing chunk_pre_encoder_embs_out"},
      {Variant::standard, "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    EXPECT_EQ(inferenceError(scripted(SortformerConfig::default_(), c.variant), 104), c.error);
  }
}

// A negative length from the model is raised to 0, so callers can use chunkLength as a row count.
TEST_F(SortformerModelsTest, NegativeReportedLengthCountsAsNoRows) {
  const auto value = scripted(SortformerConfig::default_(), Variant::negativeLength);
  EXPECT_EQ(value.runMainModel(melFrames(112), 112, {}, 0, {}, 0, SortformerConfig::default_()).chunkLength, 0);
}

// The error raised by the model reaches the caller as NSError, not wrapped in SortformerError, so
// callers must be ready for both types. The first call shows that the same model works while the
// FIFO is empty.
TEST_F(SortformerModelsTest, PredictionFailureOfTheModelPassesThrough) {
  const auto value = scripted(SortformerConfig::default_(), Variant::failsWithFifo);
  EXPECT_NO_THROW(value.runMainModel(melFrames(104), 104, {}, 0, {}, 0, SortformerConfig::default_()));
  EXPECT_THROW(value.runMainModel(melFrames(112), 112, {}, 0, embeddingRows(6, 0.5f), 6, SortformerConfig::default_()),
               platform::ml::NSError);
}

TEST(SortformerModelOutputsTest, ReadsOutputsThroughTheirStrides) {
  // Rows of 3 x 4 predictions stored 8 apart, and lengths as the second of two values.
  std::vector<float> predictionStorage(24, -1.0f);
  for (int r = 0; r < 3; ++r) {
    // Element (r, c) sits at r × 8 + c and the gaps keep -1. Reading the storage as if it were
    // dense would put four values of -1 after the first row.
    for (int c = 0; c < 4; ++c) predictionStorage[r * 8 + c] = static_cast<float>(r * 10 + c);
  }
  std::vector<std::int32_t> lengthStorage{99, 7};
  std::vector<float> embeddings{1, 2, 3};
  const auto predictions =
      std::make_shared<MLMultiArray>(predictionStorage.data(), platform::ml::Shape{1, 3, 4}, MLMultiArrayDataType::float32,
                                     platform::ml::Shape{24, 8, 1});
  // The view starts at the second value, so a reader that went back to the start of the storage
  // would return 99.
  const auto lengths = std::make_shared<MLMultiArray>(lengthStorage.data() + 1, platform::ml::Shape{1},
                                                      MLMultiArrayDataType::int32, platform::ml::Shape{1});
  const platform::ml::MLDictionaryFeatureProvider outputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"speaker_preds", predictions},
      {"chunk_pre_encoder_lengths_out", lengths},
      {"chunk_pre_encoder_embs_out", MLMultiArray::fromFloats({1, 3}, embeddings)},
  });
  SortformerModels::MainModelOutput output;
  SortformerModels::readOutputs(outputs, output);
  EXPECT_EQ(output.predictions, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
  EXPECT_EQ(output.chunkEmbeddings, embeddings);
  EXPECT_EQ(output.chunkLength, 7);
}

// Loads an uncompiled package, then a path without one, and checks that the temporary folder is
// empty after both.
TEST_F(SortformerModelsTest, LoadCompilesAPackageAndLeavesNoCompiledCopy) {
  const testing_support::TemporaryFolder temporary;
  // Points temporary files at a private folder, so a leftover compiled copy can be seen. It has to
  // be set before load runs; the package itself is written to staging, outside this folder.
  environment.set("TMPDIR", temporary.path().string());
  const auto package = SortformerModelBuilder(SortformerConfig::default_()).writePackage(staging.path(), "Local");
  platform::ml::MLModelConfiguration cpuOnly;
  cpuOnly.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
  const auto value = SortformerModels::load(SortformerConfig::default_(), package, cpuOnly);
  // The caller's cpuOnly does not reach the model: after load it reports all compute units.
  EXPECT_EQ(value.mainModel->configuration().computeUnits, platform::ml::MLComputeUnits::all);
  EXPECT_GE(value.compilationDuration, 0.0);
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  // The model still runs after its compiled copy has gone from the temporary folder: 104 mel
  // frames give 13 rows.
  EXPECT_EQ(value.runMainModel(melFrames(104), 104, {}, 0, {}, 0, SortformerConfig::default_()).chunkLength, 13);
  EXPECT_THAT(log.messagesContaining("Models loaded in "), testing::SizeIs(1));
  // A path that holds no package fails with the platform's error.
  EXPECT_THROW(SortformerModels::load(SortformerConfig::default_(), staging.path() / "None.mlpackage"), platform::ml::NSError);
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// The bundle is chosen by comparing the configuration with the presets, where thresholds, rates
// and the debug flag play no part. A single request fetches the bundles of all three presets,
// which lets a later load of another preset do without the network.
TEST_F(SortformerModelsTest, LoadsTheCompatibleBundleFromTheHub) {
  SortformerModelBuilder::publish(hub, staging.path() / "hub");
  // Only thresholds, rates and debugging differ from the default preset.
  const SortformerConfig config(6, 1, 7, 40, 188, 31, 0.3f, 3, 0.2f, 0.1f, 0.5f, 1.0f, 0.25f, true);
  const auto value = SortformerModels::loadFromHuggingFace(config, models());
  EXPECT_EQ(value.mainModel->url().filename(), "SortformerV2.mlmodelc");
  EXPECT_EQ(value.chunkArray->shape(), (platform::ml::Shape{1, 112, 128}));
  for (const char* bundle : {"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc", "SortformerNvidiaHighV2.mlmodelc"}) {
    EXPECT_TRUE(fs::exists(models() / "sortformer" / bundle / "coremldata.bin")) << bundle;
  }
  // The other presets load their own bundles from the same folder, without another download.
  const auto downloads = hub.downloadCount();
  const auto high = SortformerModels::loadFromHuggingFace(SortformerConfig::nvidiaHighLatency(), models());
  EXPECT_EQ(high.mainModel->url().filename(), "SortformerNvidiaHighV2.mlmodelc");
  EXPECT_EQ(high.chunkArray->shape(), (platform::ml::Shape{1, 3048, 128}));
  EXPECT_EQ(hub.downloadCount(), downloads);
  EXPECT_THAT(log.messagesContaining("Downloading Sortformer models from HuggingFace from bundle: SortformerV2.mlmodelc..."),
              testing::SizeIs(1));
}

// The FIFO length of 41 matches no preset. The refusal has to come before any network or disk
// work, so there is no request and no model folder afterwards.
TEST_F(SortformerModelsTest, UnsupportedConfigurationMakesNoRequest) {
  SortformerModelBuilder::publish(hub, staging.path() / "hub");
  const SortformerConfig unmatched(6, 1, 7, 41, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  try {
    SortformerModels::loadFromHuggingFace(unmatched, models());
    FAIL() << "loaded a model for a configuration no preset matches";
  } catch (const SortformerError& error) {
    EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(models() / "sortformer"));
}

// Without CI in the environment all compute units are allowed; with it set the GPU is left out.
TEST_F(SortformerModelsTest, DefaultConfigurationKeepsToCpuAndNeuralEngineUnderCI) {
  using platform::ml::MLComputeUnits;
  environment.unset("CI");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  environment.set("CI", "");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

}  // namespace sortformer_models_tests
