/*
 * Writes a small scripted model set to a temporary folder and loads it, and times bare predictions
 * on whatever model set it is given. The constructor makes the input arrays once; setAudio
 * rewrites the audio array, and run then feeds the same inputs to the models each time. Only the
 * encoder's input is new in a run, since it is the preprocessor's result.
 */
#include "tests/support/BareTransducerWindow.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace testing_support {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

EightTokenTransducerSet::EightTokenTransducerSet(const TransducerModelBuilder::Work& work) {
  TransducerModelBuilder builder;
  builder.work(work);
  for (int token = 1; token <= 8; ++token) builder.add({token, 0.9f, 1});
  builder.vocabulary({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}, {7, "g"}, {8, "h"}});
  const auto set = folder.path() / "parakeet-tdt-0.6b-v3-coreml";
  builder.writeModelSet(set);
  // The folder member is declared before the models, so it exists before the set is written and is
  // destroyed after them.
  models = tessaro::AsrModels::load(set);
}

// Keeps only a reference to the models, so the set must outlive this object. The audio length is
// fixed at a whole window, however few samples setAudio gets.
BareTransducerWindow::BareTransducerWindow(const tessaro::AsrModels& models)
    : models_(models),
      audio_(MLMultiArray::make({1, tessaro::AsrManager::windowSamples}, MLMultiArrayDataType::float32)),
      preprocessorInput_(std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"audio_signal", audio_},
          {"audio_length", tessaro::AsrManager::createScalarArray(tessaro::AsrManager::windowSamples, {1},
                                                                  MLMultiArrayDataType::int32)}}),
      jointInput_(std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"encoder_step", MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32)},
          {"decoder_step", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32)}}),
      decoderInput_(tessaro::AsrManager::prepareDecoderInput(MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32),
                                                             MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32))) {}

// Starts from a whole window of zeros, so nothing of earlier, longer audio stays behind; samples
// past the window are dropped.
void BareTransducerWindow::setAudio(std::span<const float> samples) {
  std::vector<float> window(static_cast<std::size_t>(tessaro::AsrManager::windowSamples), 0.0f);
  std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
  audio_->writeFloats(window.data());
}

double BareTransducerWindow::run(std::int64_t jointRuns, std::int64_t decoderRuns) const {
  const auto start = std::chrono::steady_clock::now();
  const auto features = models_.preprocessor->prediction(preprocessorInput_);
  models_.encoder->prediction(*features);
  // The joint and decoder runs take fixed inputs, not the encoder's output, so the counts alone
  // decide how often they run.
  for (std::int64_t i = 0; i < jointRuns; ++i) models_.joint->prediction(jointInput_);
  for (std::int64_t i = 0; i < decoderRuns; ++i) models_.decoder->prediction(*decoderInput_);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace testing_support
