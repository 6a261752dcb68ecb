#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

namespace platform::audio {

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

// Converts PCM audio from one format to another: sample type, channel layout, channel count
// (see mixToInterleavedFloat for the channel mapping) and sample rate (libsoxr, high quality).
// Audio is pulled from an input provider as the output needs it, and the converter keeps its
// resampling state across convert() calls until the input reports end of stream and the tail
// has been flushed. One user at a time; the provider is called on the caller's thread.
class FormatConverter {
 public:
  // Called when the converter needs more input: set `status` and return a buffer in the input
  // format (haveData) or nullptr. The buffer is read in place: it must stay alive and unchanged
  // until the provider is called again or the converter is destroyed.
  using InputProvider =
      std::function<const AudioPCMBuffer*(std::uint32_t framesWanted, ConverterInputStatus& status)>;

  // nullptr when the pair cannot be converted (the resampler refuses the rates).
  static std::unique_ptr<FormatConverter> make(const AudioFormat& input, const AudioFormat& output);
  ~FormatConverter();
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  const AudioFormat& inputFormat() const { return input_; }
  const AudioFormat& outputFormat() const { return output_; }

  // Fills `output` (in the output format) from frame 0 up to its capacity and sets its frame
  // length. Returns haveData when the output filled up (more may follow), inputRanDry when the
  // provider had nothing for now, endOfStream once the input has ended and every frame has been
  // delivered (frames of this call included), and error with `error` set when a step failed
  // (a provider that throws, a buffer in the wrong format, a resampler failure).
  ConverterOutputStatus convert(AudioPCMBuffer& output, std::exception_ptr& error, const InputProvider& provider);

 private:
  struct Resampler;
  FormatConverter(const AudioFormat& input, const AudioFormat& output, std::unique_ptr<Resampler> resampler);

  // Makes the next run of interleaved float frames available in pending_; false when the
  // provider has nothing (yet) or the input has ended.
  bool refill(const InputProvider& provider, ConverterInputStatus& status);
  // Moves pending frames (or, after the end of input, the resampler's tail) into `out`; returns
  // frames written.
  std::size_t produce(float* out, std::size_t room);
  void store(const float* frames, std::size_t count, AudioPCMBuffer& output, std::uint32_t at) const;

  AudioFormat input_;
  AudioFormat output_;
  std::unique_ptr<Resampler> resampler_;  // null when the rates are equal

  const AudioPCMBuffer* held_ = nullptr;  // current input buffer, read from heldOffset_
  std::uint32_t heldOffset_ = 0;
  std::vector<float> mixed_;              // interleaved output-channel frames of the held buffer
  const float* pending_ = nullptr;        // next frames to consume (into mixed_ or held_)
  std::size_t pendingFrames_ = 0;
  std::vector<float> scratch_;            // converted frames before they are stored
  bool inputEnded_ = false;
  bool finished_ = false;
};

}  // namespace platform::audio
