/*
 * Creates, clears, updates and saves the recurrent state that passes from one decoding call to the
 * next. Copies of a state share its arrays, so clearing or running the network through one copy
 * shows in the others; Snapshot therefore keeps the contents as well as the pointers.
 */
#include "Tessaro/ASR/TDT/TdtDecoderState.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"

namespace tessaro {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TdtDecoderState TdtDecoderState::create() {
  TdtDecoderState state;
  const platform::ml::Shape shape{layers, 1, hiddenSize};
  state.hiddenState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
  state.cellState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
  resetData(*state.hiddenState, 0);
  resetData(*state.cellState, 0);
  return state;
}

TdtDecoderState TdtDecoderState::make() {
  try {
    return create();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed to allocate decoder state: %s\n", error.what());
    std::abort();
  }
}

// Needs both arrays to exist. Other copies of this state see the zeros too.
void TdtDecoderState::reset() {
  resetData(*hiddenState, 0);
  resetData(*cellState, 0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::MLFeatureProvider& output) {
  if (auto hidden = output.featureValue("h_out"); hidden && hidden->multiArrayValue()) hiddenState = hidden->multiArrayValue();
  if (auto cell = output.featureValue("c_out"); cell && cell->multiArrayValue()) cellState = cell->multiArrayValue();
}

// Both arrays must be non-null. The copied state keeps the array objects alive, while the two
// vectors hold their values.
TdtDecoderState::Snapshot::Snapshot(const TdtDecoderState& state)
    : state_(std::make_shared<const TdtDecoderState>(state)),
      hidden_(state.hiddenState->floats()),
      cell_(state.cellState->floats()) {}

void TdtDecoderState::Snapshot::restore(TdtDecoderState& target) const {
  // The contents go back into the original arrays first, so target ends up right even if update
  // had pointed it at other arrays.
  state_->hiddenState->writeFloats(hidden_.data());
  state_->cellState->writeFloats(cell_.data());
  target = *state_;
}

// Only element counts are compared, not shapes: a receiver of [2, 1, 640] takes the first 1280
// elements of a larger source and ignores the rest.
void copyData(MLMultiArray& receiver, const MLMultiArray& source) {
  if (source.count() < receiver.count()) {
    throw platform::ml::mlerror::make(platform::ml::mlerror::invalidShape,
                                      "copyData: the source " + platform::ml::describe(source.shape()) +
                                          " has fewer elements than the receiver " +
                                          platform::ml::describe(receiver.shape()));
  }
  for (std::int64_t i = 0; i < receiver.count(); ++i) receiver.setValue(i, source.value(i));
}

void resetData(MLMultiArray& receiver, double value) {
  for (std::int64_t i = 0; i < receiver.count(); ++i) receiver.setValue(i, value);
}

}  // namespace tessaro
