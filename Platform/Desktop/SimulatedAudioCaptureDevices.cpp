/*
 * Plays generated or recorded signals as if they came from audio input devices, and lets the
 * caller script the device list and the permission answer. Device and permission state sits in a
 * Registry under one mutex, shared with the streams. openCaptureStream copies the device's source
 * into a SimulatedCaptureStream, whose core arms a timer for one buffer at a time; deliver checks
 * that the device is still listed, fills and encodes the buffer, passes it on and arms the next
 * timer. A core's mutex is taken before the registry's, so code holding the registry's must not
 * take a core's.
 */
#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Runtime/Error.hpp"

namespace platform::desktop {

namespace {

using audio::SampleType;

SimulatedCaptureSource defaultSource() {
  // Mono float silence, 480 frames at 48000 a second, which makes a buffer every 10 ms.
  return SimulatedCaptureSource::silence(CaptureFormat{SampleType::float32, 48000, 1, true}, 480);
}

template <typename T>
T encodeSample(float value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    constexpr double scale = std::is_same_v<T, std::int16_t> ? 32767.0 : 2147483647.0;
    // Clamped first, as a louder value would not fit the integer; float formats keep it as it is.
    // For int16, 1.0 becomes 32767, -1.0 becomes -32767 and anything beyond stops there. The
    // scaling is done in double because float cannot hold 2147483647 exactly.
    return static_cast<T>(std::lrint(std::clamp(static_cast<double>(value), -1.0, 1.0) * scale));
  }
}

// Lays interleaved float frames out as the device's format says.
template <typename T>
void encodeFrames(const std::vector<float>& interleaved, std::uint32_t frames, const CaptureFormat& format,
                  std::vector<std::byte>& out) {
  const std::size_t channels = format.channels;
  out.resize(frames * channels * sizeof(T));
  auto* samples = reinterpret_cast<T*>(out.data());
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      // With two channels and 480 frames, frame 1 of channel 1 goes to sample 3 when interleaved,
      // and to 481 when each channel has its own run.
      const std::size_t at = format.interleaved ? f * channels + c : c * frames + f;
      samples[at] = encodeSample<T>(interleaved[f * channels + c]);
    }
  }
}

void encode(const std::vector<float>& interleaved, std::uint32_t frames, const CaptureFormat& format,
            std::vector<std::byte>& out) {
  // Picks the sample type at run time; the layout code is compiled once for each type.
  switch (format.sampleType) {
    case SampleType::float32: return encodeFrames<float>(interleaved, frames, format, out);
    case SampleType::float64: return encodeFrames<double>(interleaved, frames, format, out);
    case SampleType::int16: return encodeFrames<std::int16_t>(interleaved, frames, format, out);
    case SampleType::int32: return encodeFrames<std::int32_t>(interleaved, frames, format, out);
  }
}

// The time from the start of a stream to the end of its `frames`-th frame; a device whose rate
// is unusable still paces itself at 100 buffers a second.
Duration offsetOf(std::uint64_t buffers, const SimulatedCaptureSource& source) {
  const double rate = source.format.sampleRate > 0 ? source.format.sampleRate : source.framesPerBuffer * 100.0;
  // Three buffers of 480 frames at 48000 a second end 0.03 seconds after the start.
  const double seconds = static_cast<double>(buffers) * source.framesPerBuffer / rate;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

SimulatedCaptureSource SimulatedCaptureSource::silence(CaptureFormat format, std::uint32_t framesPerBuffer) {
  return {format, framesPerBuffer, [channels = format.channels](std::uint64_t, std::uint32_t frames, float* out) {
            std::fill(out, out + std::size_t{frames} * channels, 0.0f);
          }};
}

SimulatedCaptureSource SimulatedCaptureSource::sine(CaptureFormat format, std::uint32_t framesPerBuffer,
                                                    double frequency, float amplitude) {
  const double step = 2.0 * std::numbers::pi * frequency / (format.sampleRate > 0 ? format.sampleRate : 1.0);
  return {format, framesPerBuffer,
          [channels = format.channels, step, amplitude](std::uint64_t first, std::uint32_t frames, float* out) {
            for (std::uint32_t f = 0; f < frames; ++f) {
              // The phase comes from the frame's place in the whole stream, so one buffer
              // continues the wave where the last one ended. All channels get the same value.
              const auto value = static_cast<float>(amplitude * std::sin(step * static_cast<double>(first + f)));
              std::fill(out + std::size_t{f} * channels, out + std::size_t{f + 1} * channels, value);
            }
          }};
}

SimulatedCaptureSource SimulatedCaptureSource::wavFile(const std::filesystem::path& file, SampleType sampleType,
                                                       bool interleaved, std::uint32_t framesPerBuffer) {
  audio::AudioFile reader(file);
  const auto& format = reader.processingFormat();
  const std::uint32_t channels = format.channelCount();
  // Shared, because the source is copied for each stream that opens and the copies should not each
  // hold the whole recording.
  auto frames = std::make_shared<std::vector<float>>();
  auto block = audio::AudioPCMBuffer::make(format, 65536);
  if (!block) throw Error("no memory to read " + file.string());
  for (;;) {
    reader.read(*block);
    const std::uint32_t count = block->frameLength();
    // A read that yields no frames marks the end of the file.
    if (count == 0) break;
    // Where this block starts in the interleaved samples: after one full stereo block of 65536
    // frames it is 131072.
    const std::size_t at = frames->size();
    frames->resize(at + std::size_t{count} * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float* plane = block->floatChannelData(c);
      for (std::uint32_t f = 0; f < count; ++f) (*frames)[at + std::size_t{f} * channels + c] = plane[f];
    }
  }
  const CaptureFormat captureFormat{sampleType, format.sampleRate(), channels, interleaved};
  return {captureFormat, framesPerBuffer, [frames, channels](std::uint64_t first, std::uint32_t count, float* out) {
            const std::uint64_t total = frames->size() / channels;
            for (std::uint32_t f = 0; f < count; ++f) {
              const std::uint64_t frame = first + f;
              for (std::uint32_t c = 0; c < channels; ++c) {
                // Past the end of the recording the device goes on with silence; it neither loops
                // nor stops.
                out[std::size_t{f} * channels + c] = frame < total ? (*frames)[frame * channels + c] : 0.0f;
              }
            }
          }};
}

// The state behind the devices object. Streams hold it too, so they can still check their device
// and count themselves out after that object is gone.
struct SimulatedAudioCaptureDevices::Registry {
  mutable std::mutex mutex;
  std::vector<CaptureDeviceInfo> devices{{kBuiltInMicrophone, "Built-in Microphone"}};
  std::optional<std::string> defaultUid = std::string(kBuiltInMicrophone);
  // By device uid, and independent of `devices`: a source may be set before its device is listed,
  // and it stays when the device is removed.
  std::map<std::string, SimulatedCaptureSource> sources;
  CapturePermission permission = CapturePermission::authorized;
  // What a request turns an undetermined permission into: true for authorized, false for denied.
  bool answer = true;
  bool holdAnswer = false;
  std::vector<std::function<void(bool)>> waitingForAnswer;
  std::size_t openStreams = 0;

  // Takes the mutex itself, so it must not be called with the registry locked.
  bool isPresent(const std::string& uid) const {
    std::lock_guard lock(mutex);
    return std::any_of(devices.begin(), devices.end(), [&](const auto& device) { return device.uid == uid; });
  }
};

namespace {

// Delivers one buffer per period on the clock's timer thread. The timer work holds the core,
// not the stream, so a timer that is already running when the stream goes away finds the core
// stopped and does nothing; callbacks run under the core's lock, so none runs once the
// stream's destructor has taken it.
class SimulatedCaptureStream final : public CaptureStream {
 public:
  SimulatedCaptureStream(std::shared_ptr<SimulatedAudioCaptureDevices::Registry> registry, std::string uid,
                         SimulatedCaptureSource source, CaptureCallbacks callbacks, Clock& clock)
      : core_(std::make_shared<Core>(std::move(registry), std::move(uid), std::move(source), std::move(callbacks),
                                     clock)) {
    // Held while arming, so a timer that fires at once waits in deliver until `start` and `timer`
    // are set.
    std::lock_guard lock(core_->mutex);
    core_->start = clock.now();
    Core::arm(core_);
  }

  ~SimulatedCaptureStream() override {
    // The id is copied out and the timer cancelled without the lock: a running deliver needs that
    // lock to finish, so cancelling under it would deadlock if the clock waited for the running
    // timer.
    Clock::TimerId timer;
    {
      std::lock_guard lock(core_->mutex);
      core_->stopped = true;
      timer = core_->timer;
    }
    core_->clock.cancelTimer(timer);
    std::lock_guard lock(core_->registry->mutex);
    // A stream whose device was disconnected also counts as open until it is destroyed here.
    --core_->registry->openStreams;
  }

 private:
  struct Core {
    Core(std::shared_ptr<SimulatedAudioCaptureDevices::Registry> registry, std::string uid,
         SimulatedCaptureSource source, CaptureCallbacks callbacks, Clock& clock)
        : registry(std::move(registry)), uid(std::move(uid)), source(std::move(source)),
          callbacks(std::move(callbacks)), clock(clock) {}

    // Called with the lock held.
    static void arm(const std::shared_ptr<Core>& core) {
      // Measured from the start of the stream and not from the last delivery, so late timers do
      // not add up. With 10 ms buffers and two delivered, the third is due 30 ms after the start,
      // when its last frame would have been recorded.
      const SteadyTime deadline = core->start + offsetOf(core->delivered + 1, core->source);
      core->timer = core->clock.armTimer(deadline, [core] { core->deliver(core); });
    }

    void deliver(const std::shared_ptr<Core>& self) {
      std::lock_guard lock(mutex);
      if (stopped) return;
      if (!registry->isPresent(uid)) {
        // Set before the callback, and no timer is armed again, so the failure is reported once.
        // If the device is listed again later, this stream stays stopped.
        stopped = true;
        if (callbacks.failed) callbacks.failed("The audio input device (" + uid + ") was disconnected.");
        return;
      }
      const std::uint32_t frames = source.framesPerBuffer;
      signal.resize(std::size_t{frames} * source.format.channels);
      // The first frame's number in the stream: after 100 buffers of 480 frames it is 48000. The
      // product is 64 bits wide, so long streams do not wrap.
      source.signal(delivered * frames, frames, signal.data());
      encode(signal, frames, source.format, bytes);
      callbacks.buffer(CaptureBuffer{source.format, frames, bytes});
      // Must come before arm, which works out the deadline from this count.
      ++delivered;
      arm(self);
    }

    std::mutex mutex;
    std::shared_ptr<SimulatedAudioCaptureDevices::Registry> registry;
    std::string uid;
    SimulatedCaptureSource source;
    CaptureCallbacks callbacks;
    Clock& clock;
    SteadyTime start;
    std::uint64_t delivered = 0;
    Clock::TimerId timer = 0;
    bool stopped = false;
    std::vector<float> signal;
    std::vector<std::byte> bytes;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace

SimulatedAudioCaptureDevices::SimulatedAudioCaptureDevices(Clock& clock)
    : clock_(clock), registry_(std::make_shared<Registry>()) {}

// Requests still waiting for an answer are answered "no", so nobody waits forever.
SimulatedAudioCaptureDevices::~SimulatedAudioCaptureDevices() {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(registry_->mutex);
    waiting.swap(registry_->waitingForAnswer);
  }
  // Called without the lock, since a completion may call back into code that takes it.
  for (auto& completion : waiting) completion(false);
}

void SimulatedAudioCaptureDevices::setDevices(std::vector<CaptureDeviceInfo> devices,
                                              std::optional<std::string> defaultUid) {
  std::lock_guard lock(registry_->mutex);
  // Sources are left alone, so a uid that is listed again keeps its signal. An open stream whose
  // uid is no longer listed fails at its next buffer.
  registry_->devices = std::move(devices);
  registry_->defaultUid = std::move(defaultUid);
}

void SimulatedAudioCaptureDevices::addDevice(CaptureDeviceInfo device, SimulatedCaptureSource source) {
  std::lock_guard lock(registry_->mutex);
  auto& devices = registry_->devices;
  std::erase_if(devices, [&](const auto& known) { return known.uid == device.uid; });
  // Stored before the next line moves `device` away, as its uid is needed here. A device with a
  // known uid replaces the old entry and goes to the end of the list.
  registry_->sources.insert_or_assign(device.uid, std::move(source));
  devices.push_back(std::move(device));
}

void SimulatedAudioCaptureDevices::removeDevice(const std::string& uid) {
  std::lock_guard lock(registry_->mutex);
  std::erase_if(registry_->devices, [&](const auto& known) { return known.uid == uid; });
}

void SimulatedAudioCaptureDevices::setDefaultDevice(std::optional<std::string> uid) {
  std::lock_guard lock(registry_->mutex);
  registry_->defaultUid = std::move(uid);
}

void SimulatedAudioCaptureDevices::setSource(const std::string& uid, SimulatedCaptureSource source) {
  std::lock_guard lock(registry_->mutex);
  // Streams that are already open keep the source they were opened with.
  registry_->sources.insert_or_assign(uid, std::move(source));
}

void SimulatedAudioCaptureDevices::setPermission(CapturePermission permission) {
  std::lock_guard lock(registry_->mutex);
  // Does not answer requests that are being held; they wait for releasePermissionAnswer or the
  // destructor.
  registry_->permission = permission;
}

void SimulatedAudioCaptureDevices::setAnswerToPermissionRequest(bool grant) {
  std::lock_guard lock(registry_->mutex);
  registry_->answer = grant;
}

void SimulatedAudioCaptureDevices::holdPermissionAnswer() {
  std::lock_guard lock(registry_->mutex);
  registry_->holdAnswer = true;
}

void SimulatedAudioCaptureDevices::releasePermissionAnswer() {
  std::vector<std::function<void(bool)>> waiting;
  bool granted;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->holdAnswer = false;
    waiting.swap(registry_->waitingForAnswer);
    // Settles an undetermined permission even when no request is waiting. The waiting requests all
    // get this one answer.
    granted = answerPermissionLocked();
  }
  for (auto& completion : waiting) completion(granted);
}

std::size_t SimulatedAudioCaptureDevices::openStreamCount() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->openStreams;
}

std::vector<CaptureDeviceInfo> SimulatedAudioCaptureDevices::inputDevices() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->devices;
}

std::optional<CaptureDeviceInfo> SimulatedAudioCaptureDevices::defaultInputDevice() const {
  std::lock_guard lock(registry_->mutex);
  if (!registry_->defaultUid) return std::nullopt;
  for (const auto& device : registry_->devices) {
    if (device.uid == *registry_->defaultUid) return device;
  }
  // A default uid that names no listed device counts as having no default.
  return std::nullopt;
}

CapturePermission SimulatedAudioCaptureDevices::permission() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->permission;
}

// The registry's mutex must be held by the caller. Only an undetermined permission changes: once
// denied, it stays denied whatever `answer` becomes, until setPermission sets another.
bool SimulatedAudioCaptureDevices::answerPermissionLocked() {
  auto& permission = registry_->permission;
  if (permission == CapturePermission::notDetermined) {
    permission = registry_->answer ? CapturePermission::authorized : CapturePermission::denied;
  }
  return permission == CapturePermission::authorized;
}

void SimulatedAudioCaptureDevices::requestPermission(std::function<void(bool granted)> completion) {
  bool granted;
  {
    std::lock_guard lock(registry_->mutex);
    // Only an undetermined permission can be held back; a settled one is answered at once.
    if (registry_->holdAnswer && registry_->permission == CapturePermission::notDetermined) {
      registry_->waitingForAnswer.push_back(std::move(completion));
      return;
    }
    granted = answerPermissionLocked();
  }
  // Runs on the caller's thread before this method returns, whereas a held request is completed on
  // the thread that releases it.
  completion(granted);
}

std::unique_ptr<CaptureStream> SimulatedAudioCaptureDevices::openCaptureStream(const std::string& uid,
                                                                               CaptureCallbacks callbacks) {
  SimulatedCaptureSource source;
  {
    std::lock_guard lock(registry_->mutex);
    const auto& devices = registry_->devices;
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& device) { return device.uid == uid; })) {
      throw Error("The audio input device (" + uid + ") is not connected.");
    }
    auto known = registry_->sources.find(uid);
    source = known != registry_->sources.end() ? known->second : defaultSource();
    // With no frames every deadline would fall on the start of the stream, and the timer would
    // fire again and again without pause. Thrown before the stream is counted.
    if (source.framesPerBuffer == 0) throw Error("The audio input device (" + uid + ") delivers empty buffers.");
    // Taken back by the stream's destructor. The lock ends here, before the stream is built and
    // takes its own.
    ++registry_->openStreams;
  }
  return std::make_unique<SimulatedCaptureStream>(registry_, uid, std::move(source), std::move(callbacks), clock_);
}

}  // namespace platform::desktop
