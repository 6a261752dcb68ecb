/*
 * Adapts the batch recogniser to the streaming interface by plain forwarding: each virtual call
 * goes to one AsrManager held by value, so whatever decoder state it keeps lasts as long as the
 * adapter. The factory returns the adapter as a unique_ptr to the interface, and the anonymous
 * namespace keeps the concrete type out of reach of other sources.
 */
#include "Tessaro/ASR/Streaming/StreamingAsrEngine.hpp"

namespace tessaro {

namespace {

class AsrManagerEngine final : public StreamingAsrEngine {
 public:
  explicit AsrManagerEngine(const ASRConfig& config) : manager_(config) {}

  void initialize(const AsrModels& models) override { manager_.initialize(models); }
  void resetDecoderState(AudioSource source) override { manager_.resetDecoderState(source); }
  ChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                       const std::vector<std::int64_t>& previousTokens, bool isLastChunk) override {
    return manager_.transcribeStreamingChunk(samples, source, previousTokens, isLastChunk);
  }
  ASRResult processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                       const std::vector<std::int64_t>& timestamps,
                                       const std::vector<float>& confidences, const std::vector<float>& audioSamples,
                                       double processingTime) const override {
    // The {} and the 0 fill parameters this interface does not expose, so they are the same for
    // every call.
    return manager_.processTranscriptionResult(tokenIds, timestamps, confidences, {}, 0, audioSamples, processingTime);
  }

 private:
  AsrManager manager_;
};

}  // namespace

std::unique_ptr<StreamingAsrEngine> StreamingAsrEngine::makeAsrManager(const ASRConfig& config) {
  return std::make_unique<AsrManagerEngine>(config);
}

}  // namespace tessaro
