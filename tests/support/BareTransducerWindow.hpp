#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace testing_support {

// A scripted transducer model set with eight tokens ("a" to "h" for codes 1 to 8, probability
// 0.9, duration index 1), loaded from a temporary folder: the trivial models of the recogniser's
// benchmarks, or with `work` the same outputs from models that work like real-size ones.
struct EightTokenTransducerSet {
  explicit EightTokenTransducerSet(const TransducerModelBuilder::Work& work = {});
  TemporaryFolder folder;
  tessaro::AsrModels models;
};

// The predictions one window of the batch recogniser makes, without the pipeline around them,
// for benchmarks that read the pipeline against them: the inputs are made once and every
// prediction reuses them.
class BareTransducerWindow {
 public:
  explicit BareTransducerWindow(const tessaro::AsrModels& models);
  // The window's audio: `samples` (at most one window), zeros after them.
  void setAudio(std::span<const float> samples);
  // Seconds of the preprocessor and encoder runs, `jointRuns` joint runs and `decoderRuns`
  // prediction-network runs.
  double run(std::int64_t jointRuns, std::int64_t decoderRuns) const;

 private:
  const tessaro::AsrModels& models_;
  std::shared_ptr<platform::ml::MLMultiArray> audio_;
  platform::ml::MLDictionaryFeatureProvider preprocessorInput_;
  platform::ml::MLDictionaryFeatureProvider jointInput_;
  std::shared_ptr<platform::ml::MLFeatureProvider> decoderInput_;
};

}  // namespace testing_support
