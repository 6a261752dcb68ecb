#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

class LocalHub;

// Scripted streaming Sortformer models in our model format, one per configuration (the input
// shapes follow chunkMelFrames, spkcacheLen and fifoLen), so tests state exact outputs.
//
// Each model frame j of "chunk" (mel frames 8j ... 8j + 7) gives speaker k the probability
// sigmoid(slope * m + offset), m = the largest log-mel value of band group k (bands 32k ...
// 32k + 31) over those 8 frames: a tone at the centre of group k (tone()) makes speaker k
// active, silence (log-mel about -16.6) leaves every speaker near 0.
//   "chunk_pre_encoder_embs_out"    [1, M/8, 512]: frame j's four probabilities in dims 0-3, zeros after
//   "chunk_pre_encoder_lengths_out" [1] int32: "chunk_lengths" / 8 (rounded down)
//   "speaker_preds"                 [1, C + F + M/8, 4]: dims 0-3 of the first "spkcache_lengths"
//                                   rows of "spkcache", then of the first "fifo_lengths" rows of
//                                   "fifo", then the chunk's M/8 rows; rows after those repeat the
//                                   last chunk row
// The rows are packed by a gather over indices computed from the two length inputs, so the
// probabilities a diarizer stores in its cache and FIFO come back unchanged with the next chunk.
// Variants break one output each, or fail the prediction. With work(), the model also does
// matrix work of a real network's size, fed by "chunk", with the same outputs.
class SortformerModelBuilder {
 public:
  static constexpr const char* hubRepository = "Norvane/diar-streaming-sortformer-coreml";
  // Probability 0.5 at log-mel -2: a tone at amplitude 0.5 reads at least 0.5 in its group
  // (0.99), the splatter of its edges at most about -4 in the others (0.01), silence -16.6.
  static constexpr float defaultSlope = 2.0f;
  static constexpr float defaultOffset = 4.0f;
  static constexpr int bandsPerSpeaker = 32;

  enum class Variant {
    standard,
    halfPrecisionPredictions,  // "speaker_preds" as float16
    floatLengths,              // "chunk_pre_encoder_lengths_out" as float32
    emptyLengths,              // "chunk_pre_encoder_lengths_out" with no element
    negativeLength,            // "chunk_pre_encoder_lengths_out" = -1
    missingPredictions,        // no "speaker_preds"
    missingEmbeddings,         // no "chunk_pre_encoder_embs_out"
    failsWithFifo,             // the prediction fails whenever "fifo_lengths" > 0
  };

  explicit SortformerModelBuilder(const tessaro::SortformerConfig& config, Variant variant = Variant::standard,
                                  float slope = defaultSlope, float offset = defaultOffset);

  // Matrix work of a real network's size (none by default), for benchmarks.
  SortformerModelBuilder& work(ModelWork work);

  platform::ml::ModelWriter writer() const;
  // `folder`/`name`.mlmodelc, or the source package `folder`/`name`.mlpackage.
  std::filesystem::path writeCompiled(const std::filesystem::path& folder, const std::string& name) const;
  std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& name) const;
  // The compiled model, written below `folder` and loaded.
  std::shared_ptr<platform::ml::MLModel> load(const std::filesystem::path& folder) const;

  // The standard models of the three presets, written below `staging`, on the hub under their
  // bundle names, where the model store looks for them.
  static void publish(LocalHub& hub, const std::filesystem::path& staging);

  // What the model answers for each model frame of `mel` (frame-major, 128 values per mel
  // frame; a trailing part frame is ignored): four probabilities per frame, computed as the
  // model computes them.
  std::vector<float> framePredictions(const std::vector<float>& mel) const;
  float probability(float peak) const;

  // 16 kHz audio of `samples` samples with a tone (amplitude 0.5) at the centre of speaker
  // `speaker`'s band group between samples `from` and `to`, added to `audio` (grown as needed).
  static void addTone(std::vector<float>& audio, int speaker, std::size_t from, std::size_t to);

 private:
  tessaro::SortformerConfig config_;
  Variant variant_;
  float slope_;
  float offset_;
  ModelWork work_;
};

}  // namespace testing_support
