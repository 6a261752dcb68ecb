/*
 * Serves two fixed arrays to the joint model under the names it asks for; other names get no
 * value.
 */
#include "Tessaro/ASR/TDT/ReusableJointInput.hpp"

namespace tessaro {

// The parameters hide the members of the same name and have been moved from, hence this-> for the
// feature values.
ReusableJointInput::ReusableJointInput(std::shared_ptr<platform::ml::MLMultiArray> encoderStep,
                                       std::shared_ptr<platform::ml::MLMultiArray> decoderStep)
    : encoderStep(std::move(encoderStep)),
      decoderStep(std::move(decoderStep)),
      encoderValue_(this->encoderStep),
      decoderValue_(this->decoderStep) {}

std::set<std::string> ReusableJointInput::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<platform::ml::MLFeatureValue> ReusableJointInput::featureValue(const std::string& name) const {
  if (name == "encoder_step") return encoderValue_;
  if (name == "decoder_step") return decoderValue_;
  return std::nullopt;
}

}  // namespace tessaro
