/*
 * Reads and changes the volume and mute switch of a sound server's sinks over a shared connection.
 * Each query or change runs one or two requests in turn: a lambda starts a PulseAudio operation,
 * and a callback on the connection's thread fills an answer struct on the caller's stack and
 * finishes it. defaultOutputDevice hands out an id; the other calls turn it back into a sink and
 * read that sink afresh through readSink, so nothing is cached. Both setters meet in write.
 */
#include "Platform/Desktop/PulseOutputAudioDevice.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace platform::desktop {

struct PulseOutputAudioDevice::Sink {
  std::uint32_t index = PA_INVALID_INDEX;
  pa_cvolume volume{};
  bool muted = false;
};

namespace {

struct SinkAnswer : PulseConnection::Answer {
  // Stays empty when the server knows no such sink, which readSink turns into
  // kAudioBadDeviceError.
  std::optional<PulseOutputAudioDevice::Sink> sink;
};

struct ServerAnswer : PulseConnection::Answer {
  std::string defaultSinkName;
};

struct SuccessAnswer : PulseConnection::Answer {
  bool success = false;
};

// Callbacks on the connection's thread.
void onSink(pa_context*, const pa_sink_info* info, int endOfList, void* data) {
  auto* answer = static_cast<SinkAnswer*>(data);
  if (endOfList == 0) {
    answer->sink = PulseOutputAudioDevice::Sink{info->index, info->volume, info->mute != 0};
    return;
  }
  // Called once more at the end, or only once with a negative end when there is no such sink.
  PulseConnection::finish(*answer);
}

void onServer(pa_context*, const pa_server_info* info, void* data) {
  auto* answer = static_cast<ServerAnswer*>(data);
  // Copied, because the server info lives only as long as the callback. Without a default sink the
  // name stays empty.
  if (info && info->default_sink_name) answer->defaultSinkName = info->default_sink_name;
  PulseConnection::finish(*answer);
}

void onSuccess(pa_context*, int success, void* data) {
  auto* answer = static_cast<SuccessAnswer*>(data);
  answer->success = success != 0;
  PulseConnection::finish(*answer);
}

// Undoes the plus one of defaultOutputDevice: id 1 is sink 0. Id 0 would wrap to 4294967295, so
// readSink refuses it first.
std::uint32_t sinkIndexOf(AudioDeviceID device) { return device - 1; }

}  // namespace

PulseOutputAudioDevice::PulseOutputAudioDevice(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

AudioStatus PulseOutputAudioDevice::defaultOutputDevice(AudioDeviceID& device) const {
  device = 0;
  ServerAnswer server;
  if (!connection_->request(server, [&] { return pa_context_get_server_info(connection_->context(), onServer, &server); })) {
    return kAudioUnspecifiedError;
  }
  // Having no default sink is a valid answer, told by device 0 without an error.
  if (server.defaultSinkName.empty()) return kAudioNoError;
  SinkAnswer sink;
  if (!connection_->request(sink, [&] {
        return pa_context_get_sink_info_by_name(connection_->context(), server.defaultSinkName.c_str(), onSink, &sink);
      })) {
    return kAudioUnspecifiedError;
  }
  // A default that names a sink which is gone is no device.
  if (sink.sink) device = sink.sink->index + 1;
  return kAudioNoError;
}

AudioStatus PulseOutputAudioDevice::readSink(AudioDeviceID device, Sink& sink) const {
  if (device == 0) return kAudioBadDeviceError;
  SinkAnswer answer;
  if (!connection_->request(answer, [&] {
        return pa_context_get_sink_info_by_index(connection_->context(), sinkIndexOf(device), onSink, &answer);
      })) {
    return kAudioUnspecifiedError;
  }
  if (!answer.sink) return kAudioBadDeviceError;
  sink = *answer.sink;
  return kAudioNoError;
}

AudioStatus PulseOutputAudioDevice::volume(AudioDeviceID device, float& volume) const {
  Sink sink;
  if (const AudioStatus status = readSink(device, sink); status != kAudioNoError) return status;
  // A loudest channel at three quarters of PA_VOLUME_NORM reads as 0.75, one at one and a half
  // times it as 1.
  const double level = static_cast<double>(pa_cvolume_max(&sink.volume)) / PA_VOLUME_NORM;
  volume = static_cast<float>(std::min(level, 1.0));
  return kAudioNoError;
}

AudioStatus PulseOutputAudioDevice::setVolume(AudioDeviceID device, float volume) {
  return write(device, false, volume, false);
}

bool PulseOutputAudioDevice::hasMute(AudioDeviceID device) const {
  Sink sink;
  // Any sink that can be read counts as having a mute switch; a failed read, for whatever reason,
  // counts as none.
  return readSink(device, sink) == kAudioNoError;
}

AudioStatus PulseOutputAudioDevice::isMuteSettable(AudioDeviceID device, bool& settable) const {
  Sink sink;
  const AudioStatus status = readSink(device, sink);
  settable = status == kAudioNoError;
  return status;
}

AudioStatus PulseOutputAudioDevice::mute(AudioDeviceID device, std::uint32_t& muted) const {
  Sink sink;
  if (const AudioStatus status = readSink(device, sink); status != kAudioNoError) return status;
  muted = sink.muted ? 1 : 0;
  return kAudioNoError;
}

AudioStatus PulseOutputAudioDevice::setMute(AudioDeviceID device, std::uint32_t muted) {
  return write(device, true, 0, muted != 0);
}

AudioStatus PulseOutputAudioDevice::write(AudioDeviceID device, bool muteSwitch, float volume, bool muted) {
  Sink sink;
  // Read first, since the new volume is worked out from the sink's present channel volumes.
  if (const AudioStatus status = readSink(device, sink); status != kAudioNoError) return status;
  SuccessAnswer answer;
  const bool answered = connection_->request(answer, [&]() -> pa_operation* {
    pa_context* context = connection_->context();
    if (muteSwitch) return pa_context_set_sink_mute_by_index(context, sink.index, muted ? 1 : 0, onSuccess, &answer);
    const double level = std::clamp(static_cast<double>(volume), 0.0, 1.0) * PA_VOLUME_NORM;
    pa_cvolume scaled = sink.volume;
    // Sets the loudest channel to the level and the others in proportion: channels at 65536 and
    // 32768 with volume 0.5 become 32768 and 16384.
    pa_cvolume_scale(&scaled, static_cast<pa_volume_t>(std::lround(level)));
    return pa_context_set_sink_volume_by_index(context, sink.index, &scaled, onSuccess, &answer);
  });
  if (!answered) return kAudioUnspecifiedError;
  // The server answered but refused the change, which is told apart from no answer at all.
  return answer.success ? kAudioNoError : kAudioBadDeviceError;
}

void PulseOutputAudioDevice::pause(Duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace platform::desktop
