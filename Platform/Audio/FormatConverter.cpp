/*
 * Streams audio from a pull provider into output buffers, changing channels, rate and sample type
 * on the way. convert() loops over three steps: refill() gets a slice as interleaved float in the
 * output channel count, produce() copies or resamples it, and store() writes it in the output's
 * sample type unless it was produced in place. Mixing comes before resampling, so the resampler
 * runs on output channels. What one call leaves over stays in the pending and held state for the
 * next, so calls on one converter form a single stream.
 */
#include "Platform/Audio/FormatConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Platform/Audio/ChannelMixing.hpp"

namespace platform::audio {

namespace {

// Input frames mixed (and handed to the resampler) per step; bounds the converter's own
// scratch memory whatever the size of the buffers it is given.
constexpr std::size_t kSliceFrames = 16384;

template <typename T>
T fromFloat(float value) {
  if constexpr (std::is_same_v<T, float>) {
    return value;
  } else if constexpr (std::is_same_v<T, double>) {
    return value;
  } else {
    constexpr double scale = std::is_same_v<T, std::int16_t> ? 32767.0 : 2147483647.0;
    const double clamped = std::clamp(static_cast<double>(value), -1.0, 1.0);
    return static_cast<T>(std::lrint(clamped * scale));
  }
}

// Splits interleaved frames by channel, starting at frame `at`. Stepping by the output's stride
// lets the same loop serve planar and interleaved buffers.
template <typename T>
void storeAs(const float* frames, std::size_t count, std::uint32_t channels, AudioPCMBuffer& output,
             std::uint32_t at) {
  const std::size_t stride = output.stride();
  for (std::uint32_t c = 0; c < channels; ++c) {
    T* channel = output.channelData<T>(c) + std::size_t{at} * stride;
    for (std::size_t i = 0; i < count; ++i) channel[i * stride] = fromFloat<T>(frames[i * channels + c]);
  }
}

}  // namespace

// Owns the soxr handle, so it is released on every path, including a failed make().
struct FormatConverter::Resampler {
  soxr_t handle = nullptr;
  ~Resampler() {
    if (handle != nullptr) soxr_delete(handle);
  }
};

std::unique_ptr<FormatConverter> FormatConverter::make(const AudioFormat& input, const AudioFormat& output) {
  std::unique_ptr<Resampler> resampler;
  if (input.sampleRate() != output.sampleRate()) {
    resampler = std::make_unique<Resampler>();
    soxr_error_t error = nullptr;
    // Both sides are interleaved float, the layout that refill() leaves in pending_ and produce()
    // writes.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler->handle =
        soxr_create(input.sampleRate(), output.sampleRate(), output.channelCount(), &error, &io, &quality, nullptr);
    if (error != nullptr || resampler->handle == nullptr) return nullptr;
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<FormatConverter>(new FormatConverter(input, output, std::move(resampler)));
}

FormatConverter::FormatConverter(const AudioFormat& input, const AudioFormat& output,
                                 std::unique_ptr<Resampler> resampler)
    : input_(input), output_(output), resampler_(std::move(resampler)) {}

// Defined here because destroying the unique_ptr needs Resampler to be a complete type.
FormatConverter::~FormatConverter() = default;

// Each pass refills when nothing is pending, produces into the free part of the output, and stops
// when the output is full, the provider has nothing or the stream is finished. Exceptions from any
// step, the provider's included, are caught and handed back through `error`.
ConverterOutputStatus FormatConverter::convert(AudioPCMBuffer& output, std::exception_ptr& error,
                                               const InputProvider& provider) {
  std::size_t written = 0;
  try {
    output.setFrameLength(0);
    if (output.format() != output_) {
      throw std::invalid_argument("output buffer format " + output.format().description() +
                                  " differs from the converter's output format " + output_.description());
    }
    const std::uint32_t channels = output_.channelCount();
    const std::size_t capacity = output.frameCapacity();
    // Float output that is mono or interleaved has the resampler's layout: write in place.
    const bool inPlace =
        output_.sampleType() == SampleType::float32 && (channels == 1 || output_.isInterleaved());
    while (!finished_ && written < capacity) {
      // Once the input has ended the provider is not asked again; produce() then runs with nothing
      // pending, which flushes the resampler.
      if (pendingFrames_ == 0 && !inputEnded_) {
        ConverterInputStatus status = ConverterInputStatus::haveData;
        if (!refill(provider, status)) {
          if (status == ConverterInputStatus::noDataNow) {
            output.setFrameLength(static_cast<std::uint32_t>(written));
            return written > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
          }
          // The input has just ended. Go round again, so that produce() can deliver the tail.
          continue;
        }
      }
      // Writing in place can use all the space left; otherwise the step is capped so that scratch_
      // holds at most 16384 frames.
      const std::size_t room = inPlace ? capacity - written : std::min(capacity - written, kSliceFrames);
      float* target = output.floatChannelData(0) + written * channels;
      if (!inPlace) {
        scratch_.resize(room * channels);
        target = scratch_.data();
      }
      const std::size_t pendingBefore = pendingFrames_;
      const std::size_t made = produce(target, room);
      if (!inPlace) store(target, made, output, static_cast<std::uint32_t>(written));
      written += made;
      // Making no frames is not enough to stop, because a resampler may take input before it gives
      // any output. Only a pass that neither made nor consumed anything counts as stuck, or as the
      // end once the input has ended.
      if (made == 0 && pendingFrames_ == pendingBefore) {
        if (!inputEnded_) throw std::runtime_error("resampler made no progress");
        // Reached only on a pass with room left. If the last frame exactly fills the output, that
        // call returns haveData and the next returns endOfStream with no frames.
        finished_ = true;
      }
    }
  } catch (...) {
    error = std::current_exception();
    // Frames written before the failure stay in the output and are counted in its length.
    output.setFrameLength(static_cast<std::uint32_t>(std::min<std::size_t>(written, output.frameCapacity())));
    return ConverterOutputStatus::error;
  }
  output.setFrameLength(static_cast<std::uint32_t>(written));
  return finished_ ? ConverterOutputStatus::endOfStream : ConverterOutputStatus::haveData;
}

bool FormatConverter::refill(const InputProvider& provider, ConverterInputStatus& status) {
  if (held_ == nullptr || heldOffset_ >= held_->frameLength()) {
    // Dropped before the call, since the provider may reuse the old buffer from here on. If it has
    // no data or throws, the next refill asks again.
    held_ = nullptr;
    const AudioPCMBuffer* next = provider(static_cast<std::uint32_t>(kSliceFrames), status);
    if (status == ConverterInputStatus::noDataNow) return false;
    // An empty buffer counts as the end of the input, so a provider cannot keep the
    // converter spinning on nothing.
    if (status == ConverterInputStatus::endOfStream || next == nullptr || next->frameLength() == 0) {
      status = ConverterInputStatus::endOfStream;
      inputEnded_ = true;
      return false;
    }
    if (next->format() != input_) {
      throw std::invalid_argument("input buffer format " + next->format().description() +
                                  " differs from the converter's input format " + input_.description());
    }
    held_ = next;
    heldOffset_ = 0;
  }
  const std::uint32_t channels = output_.channelCount();
  // A large buffer is served in slices: 40000 frames go out as 16384, 16384 and 7232, with one
  // provider call.
  const std::size_t frames = std::min<std::size_t>(held_->frameLength() - heldOffset_, kSliceFrames);
  const bool sameLayout = input_.sampleType() == SampleType::float32 && input_.channelCount() == channels &&
                          (channels == 1 || input_.isInterleaved());
  // Input already in the working layout is read straight from the held buffer, without a copy.
  if (sameLayout) {
    pending_ = held_->floatChannelData(0) + std::size_t{heldOffset_} * channels;
  } else {
    mixed_.resize(frames * channels);
    mixToInterleavedFloat(*held_, heldOffset_, frames, channels, mixed_.data());
    pending_ = mixed_.data();
  }
  pendingFrames_ = frames;
  // The offset moves on before the slice is consumed. That is sound because convert() refills only
  // when nothing is pending, so held_ and mixed_ are not replaced under pending_.
  heldOffset_ += static_cast<std::uint32_t>(frames);
  return true;
}

// Without a resampler this is a bounded copy: 5000 frames pending and room for 3000 leaves 2000
// for the next pass.
std::size_t FormatConverter::produce(float* out, std::size_t room) {
  const std::uint32_t channels = output_.channelCount();
  if (!resampler_) {
    const std::size_t count = std::min(pendingFrames_, room);
    if (count > 0) std::memcpy(out, pending_, count * channels * sizeof(float));
    pending_ += count * channels;
    pendingFrames_ -= count;
    return count;
  }
  std::size_t consumed = 0;
  std::size_t made = 0;
  soxr_error_t failure = nullptr;
  if (pendingFrames_ > 0) {
    // soxr may take only part of the input; `consumed` tells how much, and the rest is offered
    // again.
    failure = soxr_process(resampler_->handle, pending_, pendingFrames_, &consumed, out, room, &made);
  } else if (inputEnded_) {
    // No input after the end: the resampler flushes the filter's tail.
    failure = soxr_process(resampler_->handle, nullptr, 0, nullptr, out, room, &made);
  }
  if (failure != nullptr) throw std::runtime_error(std::string("resampling failed: ") + failure);
  // Counts are in frames, the pointer in floats. While flushing, `consumed` stays 0 and nothing
  // moves.
  pending_ += consumed * channels;
  pendingFrames_ -= consumed;
  return made;
}

void FormatConverter::store(const float* frames, std::size_t count, AudioPCMBuffer& output, std::uint32_t at) const {
  const std::uint32_t channels = output_.channelCount();
  switch (output_.sampleType()) {
    case SampleType::float32: return storeAs<float>(frames, count, channels, output, at);
    case SampleType::float64: return storeAs<double>(frames, count, channels, output, at);
    case SampleType::int16: return storeAs<std::int16_t>(frames, count, channels, output, at);
    case SampleType::int32: return storeAs<std::int32_t>(frames, count, channels, output, at);
  }
}

}  // namespace platform::audio
