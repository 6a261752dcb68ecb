/*
 * Answers questions about microphones from the connection's cached source list, leaving monitors
 * out throughout. Listing and the default lookup turn cached sources into device records, and
 * listeners are handed straight to the connection. Opening a capture looks the uid up in the same
 * cache and builds a stream that shares ownership of the connection, which therefore outlives it.
 */
#include "Platform/Desktop/PulseAudioCaptureDevices.hpp"

#include "Platform/Desktop/PulseCaptureStream.hpp"

namespace platform::desktop {

namespace {

CaptureDeviceInfo deviceOf(const PulseSource& source) { return {source.name, source.description}; }

}  // namespace

PulseAudioCaptureDevices::PulseAudioCaptureDevices(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseConnection::ListenerId PulseAudioCaptureDevices::addDevicesListener(std::function<void()> listener) {
  return connection_->addListener(std::move(listener));
}

void PulseAudioCaptureDevices::removeDevicesListener(PulseConnection::ListenerId id) {
  connection_->removeListener(id);
}

std::vector<CaptureDeviceInfo> PulseAudioCaptureDevices::inputDevices() const {
  std::vector<CaptureDeviceInfo> devices;
  for (const auto& source : connection_->sources()) {
    if (!source.monitor) devices.push_back(deviceOf(source));
  }
  return devices;
}

// A server whose default source is a monitor has no microphone to offer as the default.
std::optional<CaptureDeviceInfo> PulseAudioCaptureDevices::defaultInputDevice() const {
  const auto source = connection_->defaultSource();
  if (!source || source->monitor) return std::nullopt;
  return deviceOf(*source);
}

CapturePermission PulseAudioCaptureDevices::permission() const { return CapturePermission::authorized; }

// The completion runs inside this call, on the caller's thread, before it returns.
void PulseAudioCaptureDevices::requestPermission(std::function<void(bool granted)> completion) { completion(true); }

std::unique_ptr<CaptureStream> PulseAudioCaptureDevices::openCaptureStream(const std::string& uid,
                                                                           CaptureCallbacks callbacks) {
  for (const auto& source : connection_->sources()) {
    // A monitor's name is refused like an unknown one, so a capture cannot record what an output
    // plays.
    if (source.name == uid && !source.monitor) {
      // Blocks until the server accepts the stream, so it must not run on the connection's own
      // thread, where that answer arrives.
      return std::make_unique<PulseCaptureStream>(connection_, source, std::move(callbacks));
    }
  }
  throw Error("The audio input device (" + uid + ") is not connected.");
}

}  // namespace platform::desktop
