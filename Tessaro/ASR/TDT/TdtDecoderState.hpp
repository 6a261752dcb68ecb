#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace tessaro {

// The prediction network's recurrent state and what one decoding call hands the next. Copies
// share the two recurrent arrays (the decoder model writes its new state into them in place);
// the other members are copied.
struct TdtDecoderState {
  static constexpr std::int64_t layers = 2;
  static constexpr std::int64_t hiddenSize = 640;

  std::shared_ptr<platform::ml::MLMultiArray> hiddenState;  // [2, 1, 640] float32, 64-byte aligned
  std::shared_ptr<platform::ml::MLMultiArray> cellState;    // [2, 1, 640] float32, 64-byte aligned
  std::optional<std::int64_t> lastToken;  // last non-blank token fed to the prediction network
  // The prediction network's output for lastToken (or for blank after priming); null when the
  // next call must compute it.
  std::shared_ptr<platform::ml::MLMultiArray> predictorOutput;
  // Frames the previous call's last step reached past its window's end (negative when the token
  // limit stopped it inside); absent when nothing is carried.
  std::optional<std::int64_t> timeJump;

  // The state as it is now, recurrent array contents included, to put back after a failure:
  // the prediction network writes into those arrays in place with every run.
  class Snapshot {
   public:
    explicit Snapshot(const TdtDecoderState& state);
    // Writes the saved contents back into the saved arrays and makes `target` the saved state.
    void restore(TdtDecoderState& target) const;

   private:
    std::shared_ptr<const TdtDecoderState> state_;
    std::vector<float> hidden_;
    std::vector<float> cell_;
  };

  // Zeroed aligned arrays, nothing carried. Throws the allocator's NSError.
  static TdtDecoderState create();
  // create(), stopping the process with "Failed to allocate decoder state: " + the error when
  // even these 10 KB cannot be had.
  static TdtDecoderState make();

  // Zeroes both arrays in place (same objects) and clears the three optionals.
  void reset();
  // Takes "h_out" and "c_out" of a prediction-network output by reference; a missing or
  // non-array feature leaves its member as it is.
  void update(const platform::ml::MLFeatureProvider& output);
};

// Stores the source's elements into the receiver, index by index over the receiver's count;
// throws NSError when the source has fewer elements.
void copyData(platform::ml::MLMultiArray& receiver, const platform::ml::MLMultiArray& source);
// Stores `value` into every element.
void resetData(platform::ml::MLMultiArray& receiver, double value);

}  // namespace tessaro
