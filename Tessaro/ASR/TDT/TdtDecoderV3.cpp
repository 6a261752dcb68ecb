/*
 * Greedy token-and-duration search over one window of encoder frames. decodeWithTimings picks the
 * frame range, saves the caller's state and hands over to GreedySearch, which decides what to emit
 * and where to move, while DecodingCall owns the buffers and runs the two models. On the final
 * window a flush follows the main loop. writeBack must come last, because it stores the carried
 * state and moves the hypothesis out. A failure on the way puts the state back and is passed on.
 */
#include "Tessaro/ASR/TDT/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/DSP/StridedCopy.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/ModelOutputs.hpp"
#include "Tessaro/ASR/TDT/EncoderFrameView.hpp"
#include "Tessaro/ASR/TDT/ReusableJointInput.hpp"

namespace tessaro {

using platform::ml::describe;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t projectionSize = TdtDecoderState::hiddenSize;

bool isBoundaryToken(std::int64_t token) {
  return std::find(std::begin(TdtDecoderV3::boundaryTokens), std::end(TdtDecoderV3::boundaryTokens), token) !=
         std::end(TdtDecoderV3::boundaryTokens);
}

// One joint run's answer, copied out as plain numbers because the output arrays are offered to the
// next run as well. durationBin is an index into the duration bins, not yet a number of frames.
struct JointDecision {
  std::int64_t token;
  float probability;
  std::int64_t durationBin;
};

// The per-call arrays and model runs of one decoding call. Everything a joint step touches is
// made here once, so the step itself allocates nothing beyond the model's own prediction.
class DecodingCall {
 public:
  struct DecoderRun {
    std::shared_ptr<MLMultiArray> projection;  // the "decoder" output
    TdtDecoderState state;                     // the state after the run
  };

  DecodingCall(const MLModel& decoderModel, const MLModel& jointModel, const EncoderFrameView& frames,
               const std::vector<std::int64_t>& bins)
      : decoderModel_(decoderModel),
        jointModel_(jointModel),
        frames_(frames),
        bins_(bins),
        targets_(MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)),
        targetLength_(MLMultiArray::make({1}, MLMultiArrayDataType::int32)),
        jointInput_(ANEOptimizer::createANEAlignedArray({1, EncoderFrameView::expectedHiddenSize, 1}, MLMultiArrayDataType::float32),
                    ANEOptimizer::createANEAlignedArray({1, projectionSize, 1}, MLMultiArrayDataType::float32)),
        encoderDestination_(jointInput_.encoderStep->data<float>()),
        encoderDestinationStride_(jointInput_.encoderStep->strides()[1]) {
    targetLength_->setValue(std::int64_t{0}, 1);
    jointOptions_.outputBackings = {{"token_id", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)},
                                    {"token_prob", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)},
                                    {"duration", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)}};
  }

  // Feeds `token` to the prediction network; its new recurrent state is written straight into
  // the arrays of `state`.
  DecoderRun runDecoder(std::int64_t token, const TdtDecoderState& state) {
    targets_->setValue(std::int64_t{0}, static_cast<double>(token));
    const platform::ml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"targets", targets_}, {"target_length", targetLength_}, {"h_in", state.hiddenState}, {"c_in", state.cellState}});
    platform::ml::MLPredictionOptions options;
    // The input arrays double as output backings, so a run replaces the contents it read; the
    // const reference protects only the pointers. The "decoder" output gets no backing, as it is
    // kept as the cached projection over later runs.
    options.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    const auto output = decoderModel_.prediction(input, options);
    DecoderRun run{ModelOutputs::requireArray(*output, "decoder", "Invalid decoder output"), state};
    run.state.update(*output);
    return run;
  }

  void prepareProjection(const MLMultiArray& projection) {
    TdtDecoderV3::populatePreparedDecoderProjection(projection, *jointInput_.decoderStep);
  }

  JointDecision runJoint(std::int64_t frame) {
    // Only the encoder half is refilled here. prepareProjection must have run before, and its half
    // stays valid while the search walks over blanks, which do not change the label.
    frames_.copyFrame(frame, encoderDestination_, encoderDestinationStride_);
    const auto output = jointModel_.prediction(jointInput_, jointOptions_);
    const auto tokenId = outputArray(*output, "token_id", "Joint decision output missing token_id");
    const auto tokenProb = outputArray(*output, "token_prob", "Joint decision output missing token_prob");
    const auto duration = outputArray(*output, "duration", "Joint decision output missing duration");
    const JointDecision decision{
        static_cast<std::int64_t>(single(*tokenId, MLMultiArrayDataType::int32, "Joint decision output token_id")),
        static_cast<float>(single(*tokenProb, MLMultiArrayDataType::float32, "Joint decision output token_prob")),
        static_cast<std::int64_t>(single(*duration, MLMultiArrayDataType::int32, "Joint decision output duration"))};
    return decision;
  }

  std::int64_t durationOf(const JointDecision& decision) const {
    return TdtDecoderV3::mapDurationBin(decision.durationBin, bins_);
  }

 private:
  static std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output, const char* name,
                                                   const char* missing) {
    return ModelOutputs::requireArray(output, name, missing);
  }
  static double single(const MLMultiArray& array, MLMultiArrayDataType type, const char* what) {
    return ModelOutputs::singleValue(array, type, "Joint decision returned unexpected tensor shapes", what);
  }

  const MLModel& decoderModel_;
  const MLModel& jointModel_;
  const EncoderFrameView& frames_;
  const std::vector<std::int64_t>& bins_;
  std::shared_ptr<MLMultiArray> targets_;
  std::shared_ptr<MLMultiArray> targetLength_;
  ReusableJointInput jointInput_;
  // Points into the encoder array of jointInput_ and must stay declared after it, since members
  // are initialised in declaration order.
  float* encoderDestination_;
  std::int64_t encoderDestinationStride_;
  platform::ml::MLPredictionOptions jointOptions_;
};

// The greedy search of one call over frames [t0, eff), then the final-window flush.
class GreedySearch {
 public:
  // Picks up where the last call stopped: label_ is the carried token, or blank when there is
  // none, and cached_ is the network's output for it if the state still has one. mainLoop must
  // start below eff, so that it sets tEnd_ before flush and writeBack read it.
  GreedySearch(const TdtConfig& config, DecodingCall& call, TdtDecoderState& state, std::int64_t eff,
               std::int64_t frameCount, std::int64_t globalFrameOffset)
      : config_(config),
        call_(call),
        state_(state),
        eff_(eff),
        last_(eff - 1),
        frameCount_(frameCount),
        globalFrameOffset_(globalFrameOffset),
        hypothesis_(state),
        blank_(config.blankId),
        label_(state.lastToken.value_or(config.blankId)),
        lastLabel_(state.lastToken),
        cached_(state.predictorOutput) {
    hypothesis_.lastToken = state.lastToken;
  }

  // A state with neither a last token nor a cached output starts the network afresh on blank.
  void primeIfFresh() {
    if (state_.lastToken || state_.predictorOutput) return;
    resetData(*state_.hiddenState, 0);
    resetData(*state_.cellState, 0);
    // The output goes to cached_ for this call and to state_ for the next, so a following window
    // need not prime again if this one brings no token.
    auto run = call_.runDecoder(blank_, state_);
    state_.predictorOutput = run.projection;
    cached_ = run.projection;
    hypothesis_.decState = run.state;
  }

  void mainLoop(std::int64_t t0) {
    std::int64_t t = t0;
    std::int64_t emitCount = 0;
    std::int64_t emitFrame = -1;
    std::int64_t emitted = 0;
    // Each way round the loop leaves t below eff_, so the loop ends through finishAt: a step
    // reached eff_, or the token limit was passed.
    while (t < eff_) {
      TdtDecoderState afterLabel = projectLabel();
      JointDecision decision = call_.runJoint(t);
      std::int64_t d = call_.durationOf(decision);
      // A blank with duration 0 would read the same frame forever, so it moves one frame. So does
      // a further token on the frame that has just emitted: a token at frame 7 with duration 0
      // stays on 7, and the next one there, also with duration 0, goes on to 8.
      if (d == 0 && (decision.token == blank_ || (t == emitFrame && emitCount > 0))) d = 1;
      std::int64_t next = t + d;
      // A step that reaches eff_ ends the search before its token is emitted. With eff_ 50, a
      // token at frame 48 with duration 3 gives 51, which becomes a time jump of 1 unless this is
      // the last chunk.
      if (next >= eff_) return finishAt(next);
      while (decision.token == blank_) {
        t = next;
        decision = call_.runJoint(t);
        // A token may keep duration 0 here, since the blank before it has already moved t to a new
        // frame.
        d = std::max<std::int64_t>(call_.durationOf(decision), decision.token == blank_ ? 1 : 0);
        next = t + d;
        if (next >= eff_) return finishAt(next);
      }
      // The count goes up before the test, so with a limit of 150 the 151st token stops the call
      // and is not emitted. next is still below eff_ here, which makes the time jump negative.
      if (++emitted > config_.maxTokensPerChunk) return finishAt(next);
      emit(decision.token, decision.probability, t);
      feed(decision.token, afterLabel);
      if (t == emitFrame) {
        if (++emitCount < config_.maxSymbolsPerStep) {
          t = next;
          continue;
        }
      } else if (config_.maxSymbolsPerStep > 1) {
        emitCount = 1;
        emitFrame = t;
        t = next;
        continue;
      }
      // Capped so that t stays inside the window: with eff_ 50 and next 49 it is min(50, 49) = 49.
      // Clearing emitFrame makes the following token count as the first on its frame.
      t = std::min(next + 1, last_);  // forced advance
      emitFrame = -1;
      emitCount = 0;
    }
  }

  // Gives tokens whose duration reached past the end of the recording a last chance.
  void flush() {
    const std::int64_t passes = config_.maxSymbolsPerStep;
    std::int64_t tf = tEnd_;
    std::int64_t blanks = 0;
    for (std::int64_t i = 0; i < passes && blanks < config_.consecutiveBlankLimit; ++i) {
      TdtDecoderState afterLabel = projectLabel();
      // The passes take turns over three frames near the end, each clamped to the view because
      // eff_ need not match its length. With frameCount_ 50, eff_ 40 and tf 41 they are 41, 39 and
      // 38.
      const std::int64_t candidates[] = {std::min(frameCount_ - 1, tf), std::min(frameCount_ - 1, last_),
                                         std::min(frameCount_ - 1, std::max<std::int64_t>(0, eff_ - 2))};
      const JointDecision decision = call_.runJoint(candidates[i % 3]);
      const std::int64_t d = call_.durationOf(decision);
      if (decision.token == blank_) {
        ++blanks;
      } else {
        // The timestamp stops at last_ even when the frame read lies beyond it: tf 41 with eff_ 40
        // is stamped 39.
        emit(decision.token, decision.probability, std::min(tf, last_));
        feed(decision.token, afterLabel);
        blanks = 0;
      }
      // Goes on by at least one frame but never past eff_, so tf 41 with eff_ 40 comes back to 40.
      tf = std::min(eff_, tf + std::max<std::int64_t>(1, d));
    }
    // The next call then runs the network on the last token, or primes on blank when there is
    // none.
    state_.predictorOutput.reset();
  }

  // Hands the recurrent state, last token, cached output and overshoot to the next call.
  TdtHypothesis writeBack(bool isLastChunk) {
    state_.hiddenState = hypothesis_.decState->hiddenState;
    state_.cellState = hypothesis_.decState->cellState;
    state_.lastToken = lastLabel_;
    // After a boundary token the next call has to run the network on that token instead of reusing
    // the cached output.
    if (lastLabel_ && isBoundaryToken(*lastLabel_)) state_.predictorOutput.reset();
    if (isLastChunk) {
      state_.timeJump.reset();
    } else {
      // With tEnd_ 53 and eff_ 50 this carries 3, which startFrame adds to the next window's
      // adjustment.
      state_.timeJump = tEnd_ - eff_;
    }
    hypothesis_.lastToken = lastLabel_;
    hypothesis_.decState = state_;
    return std::move(hypothesis_);
  }

 private:
  // Makes the joint's decoder input hold the projection for the current label; returns the
  // state after feeding that label.
  TdtDecoderState projectLabel() {
    // cached_ belongs to label_ and decState already includes that label, so the network need not
    // run.
    if (cached_) {
      call_.prepareProjection(*cached_);
      return *hypothesis_.decState;
    }
    auto run = call_.runDecoder(label_, *hypothesis_.decState);
    call_.prepareProjection(*run.projection);
    return run.state;
  }

  void emit(std::int64_t token, float probability, std::int64_t frame) {
    const float p = TdtDecoderV3::clampProbability(probability);
    hypothesis_.ySequence.push_back(token);
    // Frames are relative to the window until here: a global offset of 100 and frame 7 give 107.
    hypothesis_.timestamps.push_back(globalFrameOffset_ + frame);
    hypothesis_.tokenConfidences.push_back(p);
    hypothesis_.score += p;
    lastLabel_ = token;
  }

  void feed(std::int64_t token, const TdtDecoderState& afterLabel) {
    auto run = call_.runDecoder(token, afterLabel);
    // decState, cached_ and label_ must change together, since projectLabel relies on all three
    // describing the same token.
    hypothesis_.decState = run.state;
    cached_ = run.projection;
    state_.predictorOutput = run.projection;
    label_ = token;
  }

  void finishAt(std::int64_t next) { tEnd_ = next; }

  const TdtConfig& config_;
  DecodingCall& call_;
  TdtDecoderState& state_;
  const std::int64_t eff_;
  const std::int64_t last_;
  const std::int64_t frameCount_;
  const std::int64_t globalFrameOffset_;
  TdtHypothesis hypothesis_;
  const std::int64_t blank_;
  std::int64_t label_;
  std::optional<std::int64_t> lastLabel_;
  std::shared_ptr<MLMultiArray> cached_;
  std::int64_t tEnd_ = 0;
};

// Without a carried jump the adjustment alone is the start. Otherwise the two are added and kept
// from going below 0: jump 3 with adjustment -5 gives 0, with adjustment 0 it gives 3. Jump 0 with
// adjustment 0 is a case of its own and starts at frame 25.
std::int64_t startFrame(const TdtDecoderState& state, std::int64_t contextFrameAdjustment) {
  if (!state.timeJump) return contextFrameAdjustment;
  if (*state.timeJump == 0 && contextFrameAdjustment == 0) return 25;
  return std::max<std::int64_t>(0, *state.timeJump + contextFrameAdjustment);
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel,
                                              TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                              bool isLastChunk, std::int64_t globalFrameOffset) const {
  // Both early returns leave the caller's state untouched, the carried time jump included.
  if (encoderSequenceLength < 2) return TdtHypothesis(decoderState);
  const EncoderFrameView frames(encoderOutput, encoderSequenceLength);
  const std::int64_t eff = std::min(encoderSequenceLength, actualAudioFrames);
  const std::int64_t t0 = startFrame(decoderState, contextFrameAdjustment);
  if (t0 >= eff) return TdtHypothesis(decoderState);
  // Has to come before the snapshot, which dereferences both arrays.
  if (!decoderState.hiddenState || !decoderState.cellState) {
    throw ASRError::processingFailed("Decoder state has no recurrent arrays");
  }

  const TdtDecoderState::Snapshot snapshot(decoderState);  // a failure leaves the state as it came in
  try {
    const TdtConfig& tdt = config.tdtConfig;
    DecodingCall call(decoderModel, jointModel, frames, tdt.durationBins);
    GreedySearch search(tdt, call, decoderState, eff, frames.count, globalFrameOffset);
    search.primeIfFresh();
    search.mainLoop(t0);
    // With either limit at 0 the flush would make no pass and only drop the cached output.
    if (isLastChunk && tdt.maxSymbolsPerStep > 0 && tdt.consecutiveBlankLimit > 0) search.flush();
    return search.writeBack(isLastChunk);
  } catch (...) {
    // Besides the array contents, this undoes the predictor output that priming and feeding store
    // in the caller's state as they go.
    snapshot.restore(decoderState);
    throw;
  }
}

// NaN and both infinities become 0, so they can't spoil the summed score; a finite 1.2 becomes 1.
float TdtDecoderV3::clampProbability(float probability) noexcept {
  if (!std::isfinite(probability) || probability <= 0) return 0;
  return probability > 1 ? 1.0f : probability;
}

std::int64_t TdtDecoderV3::mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& bins) {
  if (index < 0 || index >= static_cast<std::int64_t>(bins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
  }
  return bins[static_cast<std::size_t>(index)];
}

// Accepts [1, 1, 640] or [1, 640, 1] and lays the values along axis 1 of the joint's decoder
// input. All checks come before the copy, so a refused projection leaves the destination as it
// was.
void TdtDecoderV3::populatePreparedDecoderProjection(const MLMultiArray& projection, MLMultiArray& destination) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + describe(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  if (projection.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(platform::ml::dataTypeName(projection.dataType())));
  }
  if (destination.dataType() != MLMultiArrayDataType::float32 ||
      destination.shape() != platform::ml::Shape{1, projectionSize, 1}) {
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + shapeString(destination));
  }
  std::size_t hiddenAxis = 0;
  std::size_t timeAxis = 0;
  if (shape[2] == projectionSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == projectionSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + describe(shape));
  }
  if (shape[timeAxis] != 1) throw ASRError::processingFailed("Decoder projection time axis must be 1: " + describe(shape));
  const std::int64_t destinationStride = destination.strides()[1];
  if (!ModelOutputs::fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  const std::int64_t hiddenStride = projection.strides()[hiddenAxis];
  // Offset of the last value to be read. For 640 elements, stride 1 gives 639 and passes, while
  // stride 2 gives 1278 and is refused.
  const std::int64_t lastOffset = (projectionSize - 1) * hiddenStride;
  if (hiddenStride < 0 || lastOffset >= projection.count()) {
    throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
  }
  if (!(hiddenStride == 1 && destinationStride == 1) && !ModelOutputs::fitsInt32(hiddenStride)) {
    throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  }
  platform::dsp::stridedCopy(projection.data<float>(), hiddenStride, destination.data<float>(), destinationStride,
                             static_cast<std::size_t>(projectionSize));
}

// Joins the sizes for error messages, as in 1x640x1; a shape without dimensions gives an empty
// text.
std::string shapeString(const MLMultiArray& array) {
  std::string text;
  for (const auto dimension : array.shape()) {
    if (!text.empty()) text += 'x';
    text += std::to_string(dimension);
  }
  return text;
}

}  // namespace tessaro
