#pragma once

#include <memory>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace tessaro {

// The joint model's two inputs, refilled in place between joint runs, so a run needs no new
// feature dictionary. Looking a feature up allocates nothing.
class ReusableJointInput final : public platform::ml::MLFeatureProvider {
 public:
  ReusableJointInput(std::shared_ptr<platform::ml::MLMultiArray> encoderStep,
                     std::shared_ptr<platform::ml::MLMultiArray> decoderStep);

  // {"encoder_step", "decoder_step"}
  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const override;

  const std::shared_ptr<platform::ml::MLMultiArray> encoderStep;  // [1, 1024, 1] float32
  const std::shared_ptr<platform::ml::MLMultiArray> decoderStep;  // [1, 640, 1] float32

 private:
  platform::ml::MLFeatureValue encoderValue_;
  platform::ml::MLFeatureValue decoderValue_;
};

}  // namespace tessaro
