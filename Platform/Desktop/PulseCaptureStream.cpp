#include "Platform/Desktop/PulseCaptureStream.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace platform::desktop {

namespace {

using audio::SampleType;

pa_sample_format_t sampleFormatOf(SampleType type) {
  switch (type) {
    case SampleType::int16: return PA_SAMPLE_S16LE;
    case SampleType::int32: return PA_SAMPLE_S32LE;
    default: return PA_SAMPLE_FLOAT32LE;
  }
}

std::string deviceText(const std::string& uid) { return "The audio input device (" + uid + ")"; }
std::string deviceTextInSentence(const std::string& uid) { return "the audio input device (" + uid + ")"; }

}  // namespace

CaptureFormat captureFormatOf(const PulseSource& source) {
  SampleType type = SampleType::float32;
  if (source.spec.format == PA_SAMPLE_S16LE) type = SampleType::int16;
  if (source.spec.format == PA_SAMPLE_S32LE) type = SampleType::int32;
  return {type, static_cast<double>(source.spec.rate), source.spec.channels, true};
}

// The library's C callbacks; each runs on the connection's thread with the loop's lock held.
struct PulseCaptureStream::Callbacks {
  static void state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseCaptureStream*>(data);
    const int state = pa_stream_get_state(stream);
    {
      std::lock_guard lock(self->connection_->waitMutex());
      self->state_ = state;
    }
    self->connection_->notifyWaiters();
    if (!self->opened_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
    if (pa_context_get_state(self->connection_->context()) != PA_CONTEXT_READY) {
      self->fail("The connection to the sound server was lost while recording from " +
                 deviceTextInSentence(self->uid_) + ".");
    } else {
      self->fail(deviceText(self->uid_) + " was disconnected.");
    }
  }

  static void disconnectWhenReady(pa_stream* stream, void*) {
    if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  }

  static void read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseCaptureStream*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
      // No bytes with a length is a gap the server reports (lost audio): nothing to hand out.
      if (bytes && self->opened_ && !self->failed_) {
        const auto frames = static_cast<std::uint32_t>(length / self->bytesPerFrame_);
        const auto* start = static_cast<const std::byte*>(bytes);
        self->callbacks_.buffer(CaptureBuffer{self->format_, frames, {start, frames * self->bytesPerFrame_}});
      }
      pa_stream_drop(stream);
    }
  }
};

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection, const PulseSource& source,
                                       CaptureCallbacks callbacks)
    : connection_(std::move(connection)),
      uid_(source.name),
      format_(captureFormatOf(source)),
      bytesPerFrame_(audio::bytesPerSample(format_.sampleType) * format_.channels),
      callbacks_(std::move(callbacks)) {
  const pa_sample_spec spec{sampleFormatOf(format_.sampleType), source.spec.rate, source.spec.channels};
  if (!pa_sample_spec_valid(&spec)) throw Error(deviceText(uid_) + " has no usable sample format.");
  pa_channel_map map{};
  const bool hasMap = source.channelPositions.size() == spec.channels;
  if (hasMap) {
    map.channels = spec.channels;
    for (std::size_t c = 0; c < source.channelPositions.size(); ++c) {
      map.map[c] = static_cast<pa_channel_position_t>(source.channelPositions[c]);
    }
  }
  {
    PulseConnection::Lock lock(*connection_);
    if (!connection_->isConnected()) {
      throw Error(deviceText(uid_) + " cannot be opened: " +
                  PulseError(PulseErrorCase::connectionLost, "").what());
    }
    stream_ = pa_stream_new(connection_->context(), "Dictation", &spec,
                            hasMap && pa_channel_map_valid(&map) ? &map : nullptr);
    if (!stream_) throw Error(deviceText(uid_) + " cannot be opened: " + connection_->lastError());
    pa_stream_set_state_callback(stream_, &Callbacks::state, this);
    pa_stream_set_read_callback(stream_, &Callbacks::read, this);
    // Small fragments keep the delay from the microphone to a chunk short; the server picks
    // the rest of the buffering.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    // Not moved to another source when this one goes: the recorder must learn that its device
    // is gone, not record another one unasked.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, uid_.c_str(), &attributes, flags) < 0) {
      const std::string reason = connection_->lastError();
      close();
      throw Error(deviceText(uid_) + " cannot be opened: " + reason);
    }
  }
  const bool settled = connection_->waitFor(connection_->requestTimeout(), [this] {
    return state_ == PA_STREAM_READY || state_ == PA_STREAM_FAILED || state_ == PA_STREAM_TERMINATED;
  });
  PulseConnection::Lock lock(*connection_);
  // Decided under the loop's lock, so that a failure after this point reaches `failed`.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
    opened_ = true;
    return;
  }
  const std::string reason = settled ? connection_->lastError() : "the sound server did not answer in time";
  close();
  throw Error(deviceText(uid_) + " cannot be opened: " + reason);
}

PulseCaptureStream::~PulseCaptureStream() {
  PulseConnection::Lock lock(*connection_);
  close();
}

void PulseCaptureStream::close() {
  if (!stream_) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  const auto state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_READY) {
    pa_stream_disconnect(stream_);
  } else if (state == PA_STREAM_CREATING) {
    // The server has not answered yet and a stream cannot be disconnected before it has: it
    // is disconnected as soon as it is ready (the context keeps it until then).
    pa_stream_set_state_callback(stream_, &Callbacks::disconnectWhenReady, nullptr);
  }
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseCaptureStream::fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  if (callbacks_.failed) callbacks_.failed(reason);
}

}  // namespace platform::desktop
