#include "TovinMacOSBridge/Audio/AVCaptureAudioRecorder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>

#include "Platform/Runtime/Error.hpp"
#include "TovinMacOSBridge/Audio/InputDeviceDiscovery.hpp"
#include "TovinMacOSBridge/Audio/RecorderError.hpp"

namespace tovin {

namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::SampleType;

static_assert(std::endian::native == std::endian::little, "chunks are little-endian floats copied as they lie");

// The first recorder of the process looks the devices up once in the background, so that the
// device layer has started before the first recording needs it.
std::atomic<bool> didWarmup{false};

// A buffer big enough for `frames` frames of `format`, reusing `buffer` when it is.
AudioPCMBuffer* reusable(std::optional<AudioPCMBuffer>& buffer, const AudioFormat& format, std::uint32_t frames) {
  if (!buffer || buffer->format() != format || buffer->frameCapacity() < frames) {
    buffer.reset();
    buffer = AudioPCMBuffer::make(format, frames);
  }
  return buffer ? &*buffer : nullptr;
}

// Runs all of `input` through `converter`, handing every filled output to `consume`. Returns
// false when the conversion failed. The converter reads the input in place, so this only
// returns once it has asked for more: it no longer points into `input`.
template <typename Consume>
bool convertAll(FormatConverter& converter, const AudioPCMBuffer& input, AudioPCMBuffer& output, Consume consume) {
  bool handedOver = false;
  auto provider = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
    if (handedOver) {
      status = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    handedOver = true;
    status = ConverterInputStatus::haveData;
    return &input;
  };
  for (;;) {
    std::exception_ptr error;
    const auto status = converter.convert(output, error, provider);
    if (status == ConverterOutputStatus::error) return false;
    if (output.frameLength() > 0 && !consume(output)) return false;
    if (status != ConverterOutputStatus::haveData) return true;
  }
}

}  // namespace

std::shared_ptr<AVCaptureAudioRecorder> AVCaptureAudioRecorder::create(platform::MainLoop& loop,
                                                                       platform::desktop::AudioCaptureDevices& devices) {
  std::shared_ptr<AVCaptureAudioRecorder> recorder(new AVCaptureAudioRecorder(loop, devices));
  if (!didWarmup.exchange(true)) {
    auto* self = recorder.get();
    self->enqueue(*self->processingQueue_, [self] { (void)self->devices_.inputDevices(); });
  }
  return recorder;
}

AVCaptureAudioRecorder::AVCaptureAudioRecorder(platform::MainLoop& loop, platform::desktop::AudioCaptureDevices& devices)
    : loop_(loop),
      devices_(devices),
      logger_(TovinLogger::shared()),
      outputFormat_(*AudioFormat::make(SampleType::float32, targetSampleRate, channels, false)) {}

// Queued work refers to the recorder directly and holds no reference of its own, so the owner's
// release always ends here, on the owner's thread. The capture goes first (its callbacks feed
// the queues); each queue then runs out what it holds (work that sees the recorder closing and
// does nothing) and joins its thread, so nothing runs once this returns.
AVCaptureAudioRecorder::~AVCaptureAudioRecorder() {
  closing_ = true;
  controlQueue_->sync([this] { stream_.reset(); });
  processingQueue_.reset();
  controlQueue_.reset();
  delegateQueue_.reset();
}

void AVCaptureAudioRecorder::enqueue(platform::SerialQueue& queue, std::function<void()> work) {
  queue.async([this, work = std::move(work)] {
    if (!closing_) work();
  });
}

std::shared_ptr<AudioRecorderDelegate> AVCaptureAudioRecorder::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

std::optional<std::string> AVCaptureAudioRecorder::currentDeviceId() {
  return controlQueue_->sync([this] { return currentDeviceId_; });
}

void AVCaptureAudioRecorder::waitUntilProcessed() {
  processingQueue_->sync([] {});
  controlQueue_->sync([] {});
  delegateQueue_->sync([] {});
}

// ---------------------------------------------------------------------------------------------
// Start, stop, cancel, switch

void AVCaptureAudioRecorder::startRecording(const std::optional<std::string>& deviceId,
                                            std::weak_ptr<AudioRecorderDelegate> delegate) {
  {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
  }
  switch (devices_.permission()) {
    case platform::desktop::CapturePermission::authorized: return continueStart(true, deviceId, delegate);
    case platform::desktop::CapturePermission::notDetermined: {
      const std::uint64_t stopsBefore = stopCount_.load();
      devices_.requestPermission([weak = weak_from_this(), deviceId, delegate, stopsBefore](bool granted) {
        auto self = weak.lock();
        if (!self) return;
        self->loop_.post([weak, deviceId, delegate, stopsBefore, granted] {
          auto self = weak.lock();
          if (!self) return;
          // A stop or cancel that came while the user was deciding ended this recording
          // before it began.
          if (self->stopCount_.load() != stopsBefore) return;
          self->continueStart(granted, deviceId, delegate);
        });
      });
      return;
    }
    default: return continueStart(false, deviceId, delegate);
  }
}

void AVCaptureAudioRecorder::continueStart(bool granted, const std::optional<std::string>& deviceId,
                                           const std::weak_ptr<AudioRecorderDelegate>& delegate) {
  if (!granted) {
    handleError(std::make_exception_ptr(RecorderError::microphonePermissionDenied()));
    return;
  }
  enqueue(*controlQueue_, [this, deviceId, delegate] { startOnControlQueue(deviceId, delegate); });
}

void AVCaptureAudioRecorder::startOnControlQueue(const std::optional<std::string>& deviceId,
                                                 const std::weak_ptr<AudioRecorderDelegate>& delegate) {
  if (isRecording()) return;
  pendingSamples_.clear();
  std::string deviceUid;
  const bool started = attempt("AVCaptureAudioRecorder failed to start: ", [&] {
    deviceUid = configureInputDeviceIfNeeded(deviceId);
    startSession();
  });
  if (!started) return;
  currentDeviceId_ = deviceUid;
  // The start notice goes to this start's delegate, not the one the field holds by then.
  postToMainLoop([weak = weak_from_this(), delegate, deviceUid] {
    auto self = weak.lock();
    auto receiver = delegate.lock();
    if (self && receiver) receiver->audioRecorderDidStart(*self, deviceUid);
  });
}

void AVCaptureAudioRecorder::stopRecording(std::function<void()> delivered) {
  ++stopCount_;
  enqueue(*controlQueue_, [this, delivered = std::move(delivered)] {
    stopRecordingLocked(true);
    // Behind the flushed chunk on the delegate queue.
    if (delivered) enqueue(*delegateQueue_, delivered);
  });
}

void AVCaptureAudioRecorder::cancelRecording() {
  ++stopCount_;
  enqueue(*controlQueue_, [this] { stopRecordingLocked(false); });
}

void AVCaptureAudioRecorder::switchDevice(const std::string& deviceId) {
  enqueue(*controlQueue_, [this, deviceId] { switchOnControlQueue(deviceId); });
}

void AVCaptureAudioRecorder::switchOnControlQueue(const std::string& deviceId) {
  currentDeviceId_ = deviceId;
  if (isRecording()) {
    stopRecordingLocked(true);
    attempt("AVCaptureAudioRecorder failed to restart after device switch: ", [&] {
      const std::string deviceUid = configureInputDeviceIfNeeded(deviceId);
      startSession();
      currentDeviceId_ = deviceUid;
    });
  } else {
    attempt("AVCaptureAudioRecorder failed to configure input after device switch: ",
            [&] { currentDeviceId_ = configureInputDeviceIfNeeded(deviceId); });
  }
  postDeviceDidChange(currentDeviceId_);
}

// ---------------------------------------------------------------------------------------------
// Devices and the capture (control queue)

std::string AVCaptureAudioRecorder::configureInputDeviceIfNeeded(const std::optional<std::string>& deviceId) {
  // The previous input goes whatever happens next.
  stream_.reset();
  configuredDeviceId_ = resolveDevice(deviceId);
  clearConverters();
  return configuredDeviceId_;
}

std::string AVCaptureAudioRecorder::resolveDevice(const std::optional<std::string>& deviceId) {
  const auto defaultDevice = devices_.defaultInputDevice();
  if (!deviceId || deviceId->empty() || deviceId->starts_with(kDefaultDevicePrefix)) {
    if (defaultDevice) return defaultDevice->uid;
    throw RecorderError::noAudioDevice();
  }
  const auto connected = devices_.inputDevices();
  if (std::any_of(connected.begin(), connected.end(), [&](const auto& device) { return device.uid == *deviceId; })) {
    return *deviceId;
  }
  if (!defaultDevice) throw RecorderError::noAudioDevice();
  handleError(std::make_exception_ptr(RecorderError::deviceNotFoundWithFallback(*deviceId, defaultDevice->uid)));
  return defaultDevice->uid;
}

void AVCaptureAudioRecorder::startSession() {
  const std::uint64_t session = ++lastSession_;
  // Recording before the first buffer can arrive, so that none is dropped as stale.
  activeSession_ = session;
  platform::desktop::CaptureCallbacks callbacks;
  // The stream is gone before the recorder is (see the destructor), so `this` is alive in them.
  callbacks.buffer = [this, session](const platform::desktop::CaptureBuffer& buffer) {
    CapturedBuffer copy{buffer.format, buffer.frames, {buffer.data.begin(), buffer.data.end()}, session};
    enqueue(*processingQueue_, [this, copy = std::move(copy)] { processSampleBuffer(copy); });
  };
  callbacks.failed = [this, session](const std::string& reason) {
    enqueue(*controlQueue_, [this, session, reason] { handleDeviceLost(session, reason); });
  };
  try {
    stream_ = devices_.openCaptureStream(configuredDeviceId_, std::move(callbacks));
  } catch (...) {
    activeSession_ = 0;
    throw;
  }
}

void AVCaptureAudioRecorder::stopRecordingLocked(bool flushPendingData) {
  if (!isRecording()) return;
  if (flushPendingData && !pendingSamples_.empty()) emitChunk(0, pendingSamples_.size());
  stream_.reset();
  pendingSamples_.clear();
  activeSession_ = 0;
  clearConverters();
}

// The device went away while recording: the recording stays open (a stop still delivers what
// arrived), and the main application learns that no more audio will come.
void AVCaptureAudioRecorder::handleDeviceLost(std::uint64_t session, const std::string& reason) {
  if (session != activeSession_.load()) return;
  handleError(std::make_exception_ptr(platform::Error(reason)));
}

// ---------------------------------------------------------------------------------------------
// Conversion (processing queue)

void AVCaptureAudioRecorder::processSampleBuffer(const CapturedBuffer& buffer) {
  if (buffer.session != activeSession_.load()) return;
  const auto& format = buffer.format;
  if (!(format.sampleRate > 0) || format.channels == 0) {
    handleError(std::make_exception_ptr(RecorderError::invalidOutputFormat()));
    return;
  }
  auto pcm = makePCMBuffer(buffer);
  if (!pcm || pcm->frameLength() == 0) return;
  auto trio = ensureConverters(pcm->format());
  if (!trio) return;
  std::vector<float> samples;
  if (!convert(*pcm, *trio, samples)) return;
  enqueueSamples(std::move(samples), buffer.session);
}

std::optional<AudioPCMBuffer> AVCaptureAudioRecorder::makePCMBuffer(const CapturedBuffer& buffer) {
  const auto& described = buffer.format;
  auto format = AudioFormat::make(described.sampleType, described.sampleRate, described.channels, described.interleaved);
  if (!format) return std::nullopt;
  // A buffer whose bytes do not hold its frames cannot be read.
  if (buffer.data.size() != std::size_t{buffer.frames} * format->bytesPerFrame()) return std::nullopt;
  auto pcm = AudioPCMBuffer::make(*format, buffer.frames);
  if (!pcm) return std::nullopt;
  // With capacity equal to the length, the buffer's storage has the capture's layout.
  if (!buffer.data.empty()) std::memcpy(pcm->bytes(), buffer.data.data(), buffer.data.size());
  pcm->setFrameLength(buffer.frames);
  return pcm;
}

std::shared_ptr<AVCaptureAudioRecorder::ConverterTrio> AVCaptureAudioRecorder::ensureConverters(const AudioFormat& format) {
  std::lock_guard lock(trioMutex_);
  if (trio_ && trio_->toFloatConverter->inputFormat() == format) return trio_;
  auto intermediate = AudioFormat::make(SampleType::float32, format.sampleRate(), format.channelCount(), false);
  if (!intermediate) {
    handleError(std::make_exception_ptr(RecorderError::invalidOutputFormat()));
    return nullptr;
  }
  auto toFloat = FormatConverter::make(format, *intermediate);
  auto resample = FormatConverter::make(*intermediate, outputFormat_);
  if (!toFloat || !resample) {
    handleError(std::make_exception_ptr(RecorderError::converterUnavailable()));
    return nullptr;
  }
  trio_ = std::make_shared<ConverterTrio>(ConverterTrio{*intermediate, std::move(toFloat), std::move(resample)});
  return trio_;
}

void AVCaptureAudioRecorder::clearConverters() {
  std::lock_guard lock(trioMutex_);
  trio_.reset();
}

bool AVCaptureAudioRecorder::convert(const AudioPCMBuffer& input, ConverterTrio& trio, std::vector<float>& samples) {
  AudioPCMBuffer* floats = reusable(floatBuffer_, trio.intermediateFormat, input.frameLength());
  if (!floats) return false;
  const double ratio = outputFormat_.sampleRate() / trio.intermediateFormat.sampleRate();
  const double capacity = std::floor(input.frameLength() * ratio) + 1;
  if (capacity > AudioPCMBuffer::kMaxBytes / sizeof(float)) return false;
  AudioPCMBuffer* output = reusable(outputBuffer_, outputFormat_, static_cast<std::uint32_t>(capacity));
  if (!output) return false;
  auto collect = [&samples](const AudioPCMBuffer& converted) {
    const float* mono = converted.floatChannelData(0);
    samples.insert(samples.end(), mono, mono + converted.frameLength());
    return true;
  };
  return convertAll(*trio.toFloatConverter, input, *floats, [&](const AudioPCMBuffer& asFloats) {
    return convertAll(*trio.resampleConverter, asFloats, *output, collect);
  });
}

// ---------------------------------------------------------------------------------------------
// Chunks and callbacks

void AVCaptureAudioRecorder::enqueueSamples(std::vector<float> samples, std::uint64_t session) {
  if (samples.empty()) return;
  enqueue(*controlQueue_, [this, samples = std::move(samples), session] {
    // Audio of a recording that has been stopped is not part of any recording.
    if (session != activeSession_.load()) return;
    auto& pending = pendingSamples_;
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t cut = 0;
    while (pending.size() - cut >= chunkSize) {
      emitChunk(cut, chunkSize);
      cut += chunkSize;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
  });
}

void AVCaptureAudioRecorder::emitChunk(std::size_t offset, std::size_t count) {
  const double durationMs = static_cast<double>(count) / targetSampleRate * 1000.0;
  std::vector<std::uint8_t> bytes(count * sizeof(float));
  std::memcpy(bytes.data(), pendingSamples_.data() + offset, bytes.size());
  enqueue(*delegateQueue_, [this, bytes = std::move(bytes), durationMs] {
    if (auto receiver = delegate()) receiver->audioRecorderDidReceiveAudioChunk(*this, bytes, durationMs);
  });
}

bool AVCaptureAudioRecorder::attempt(const char* failureLine, const std::function<void()>& work) {
  std::exception_ptr failure;
  try {
    work();
    return true;
  } catch (const std::exception& error) {
    logger_.error(failureLine + recorderDebugText(error));
    failure = std::current_exception();
  }
  // Handed over once the catch has ended, so that the delegate queue holds the only reference.
  handleError(std::move(failure));
  return false;
}

// The delegate queue's job holds the only reference to the error and releases it there: the C++
// runtime counts an exception's references where ThreadSanitizer cannot see it, so a second
// holder releasing it on the reporting thread at the same time would look like a race with the
// delegate's reading of it.
void AVCaptureAudioRecorder::handleError(std::exception_ptr error) {
  enqueue(*delegateQueue_, [this, error = std::move(error)] {
    auto receiver = delegate();
    if (!receiver) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& reported) {
      receiver->audioRecorderDidEncounterError(*this, reported);
    } catch (...) {
      receiver->audioRecorderDidEncounterError(*this, platform::Error("unknown recorder failure"));
    }
  });
}

void AVCaptureAudioRecorder::postDeviceDidChange(std::optional<std::string> deviceId) {
  postToMainLoop([weak = weak_from_this(), deviceId = std::move(deviceId)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) delegate->audioRecorderDeviceDidChange(*self, deviceId);
  });
}


// Through the delegate queue, so that a notice reaches the delegate after the chunks and errors
// queued before it (a fallback error before its start notice, the old device's last chunk
// before the switch notice).
void AVCaptureAudioRecorder::postToMainLoop(std::function<void()> work) {
  enqueue(*delegateQueue_, [this, work = std::move(work)]() mutable { loop_.post(std::move(work)); });
}

}  // namespace tovin
