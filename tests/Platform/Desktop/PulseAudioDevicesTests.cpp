/*
 * Runs the capture and output devices against a real sound server started for each test, and
 * checks them against what the server's command-line client reports. The fixture opens one
 * connection and shares it between the input and output sides. Tests then change the server from
 * outside by loading modules, moving defaults, or freezing and killing it, and wait for the effect
 * to arrive. Callbacks and change notices feed small helpers with bounded waits, so a missing
 * event fails a test instead of hanging it. The last test needs no server and covers connecting to
 * a missing or silent socket.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Platform/Desktop/PulseAudioCaptureDevices.hpp"
#include "Platform/Desktop/PulseConnection.hpp"
#include "Platform/Desktop/PulseOutputAudioDevice.hpp"
#include "Platform/Runtime/Error.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/PulseServer.hpp"

namespace pulse_audio_devices_tests {

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;
using platform::audio::SampleType;
using testing_support::PulseServer;

// Generous: a loaded machine may take long to answer, and no test waits for the limit unless
// it fails.
constexpr platform::Duration kTimeout = 10s;

// What a stream delivered, copied out of its callbacks, with bounded waits for more.
class Captured {
 public:
  // Both callbacks hold a pointer to this object, so it must outlive the stream. The tests declare
  // it before the stream, which is therefore destroyed first.
  CaptureCallbacks callbacks() {
    return {[this](const CaptureBuffer& buffer) {
              std::lock_guard lock(mutex_);
              formats_.push_back(buffer.format);
              const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.data.data());
              // The left channel of 16-bit stereo, as floats.
              for (std::uint32_t f = 0; f < buffer.frames && buffer.format.channels == 2; ++f) {
                // Frames are interleaved, so the left sample of frame f is at index 2 * f.
                // Dividing by 32768 maps 16-bit values to -1 up to just under 1; 16384 becomes
                // 0.5.
                left_.push_back(samples[2 * f] / 32768.0f);
              }
              changed_.notify_all();
            },
            [this](const std::string& reason) {
              std::lock_guard lock(mutex_);
              // Failures are collected in a list and not kept as a flag, so that a test can tell
              // one report from two.
              failures_.push_back(reason);
              changed_.notify_all();
            }};
  }
  bool waitForFrames(std::size_t frames) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so frames that came earlier count. The result is
    // false if 30 seconds pass without enough of them.
    return changed_.wait_for(lock, 30s, [&] { return left_.size() >= frames; });
  }
  bool waitForFailure() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return !failures_.empty(); });
  }
  // Returns a copy taken under the lock, so that a test can go through the samples while the
  // stream is still delivering more.
  std::vector<float> left() const {
    std::lock_guard lock(mutex_);
    return left_;
  }
  std::vector<CaptureFormat> formats() const {
    std::lock_guard lock(mutex_);
    return formats_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CaptureFormat> formats_;
  std::vector<float> left_;
  std::vector<std::string> failures_;
};

// Counts the connection's change notices and waits (bounded) for a condition on the devices.
class DeviceWatch {
 public:
  explicit DeviceWatch(PulseAudioCaptureDevices& devices) : devices_(devices) {
    // Taking and releasing the mutex before notifying closes a gap: a notice arriving after
    // waitUntil has found its condition false, but before it sleeps, would otherwise be lost. With
    // the lock, the listener has to wait until the waiter is asleep.
    id_ = devices_.addDevicesListener([this] {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    });
  }
  // Unregisters before the mutex and the condition variable that the listener uses are destroyed.
  ~DeviceWatch() { devices_.removeDevicesListener(id_); }

  // The condition is tested first and again after each notice, so a change that happened before
  // the call is not missed.
  bool waitUntil(const std::function<bool()>& holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, holds);
  }

 private:
  PulseAudioCaptureDevices& devices_;
  PulseConnection::ListenerId id_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and the test body does not run, so the tests may use the
    // optional members without checking them.
    if (auto missing = PulseServer::missingPrograms()) GTEST_SKIP() << *missing;
    server.emplace();
    connection = PulseConnection::connect(server->serverString(), kTimeout);
    devices.emplace(connection);
    output.emplace(connection);
  }

  bool hasDevice(const std::string& uid) const {
    for (const auto& device : devices->inputDevices()) {
      if (device.uid == uid) return true;
    }
    return false;
  }

  // 16-bit stereo at 48 kHz, the sink's own format, so that the server plays it unchanged.
  std::filesystem::path toneFile(double seconds) const {
    // Frames per channel, not samples: one second gives 48000 frames, which hold 96000 samples in
    // stereo.
    const auto frames = static_cast<std::size_t>(48000 * seconds);
    const auto file = folder.path() / "tone.wav";
    testing_support::writeWav(file, testing_support::sineWave(440, 48000, frames, 0.5f, 2), 48000, 2,
                              testing_support::AudioEncoding::pcm16);
    return file;
  }

  // An id of 0 stands for no default device. The call must succeed even then, which the test that
  // unloads the sink relies on.
  AudioDeviceID defaultOutput() {
    AudioDeviceID device = 0;
    EXPECT_EQ(output->defaultOutputDevice(device), kAudioNoError);
    return device;
  }

  // Destruction runs in reverse: both device objects go before this reference to their connection,
  // and the connection's before the server. Keep that order when adding members, or closing would
  // talk to a server that is already gone.
  testing_support::TemporaryFolder folder;
  std::optional<PulseServer> server;
  std::shared_ptr<PulseConnection> connection;
  std::optional<PulseAudioCaptureDevices> devices;
  std::optional<PulseOutputAudioDevice> output;
};

TEST_F(PulseAudioTest, InputDevicesAreTheServersSourcesWithoutMonitorsAndTheDefaultIsTheServers) {
  // The monitor of the null sink exists on the server ...
  bool sawMonitor = false;
  for (const auto& source : connection->sources()) sawMonitor = sawMonitor || (source.name == PulseServer::kMonitor && source.monitor);
  EXPECT_TRUE(sawMonitor);
  // ... but what the sink plays is no microphone.
  const std::vector<CaptureDeviceInfo> expected{{PulseServer::kMicrophone, PulseServer::kMicrophoneDescription}};
  EXPECT_EQ(devices->inputDevices(), expected);
  EXPECT_EQ(devices->defaultInputDevice(), expected.front());
  // The server's own view, through its command-line client.
  EXPECT_EQ(server->pactl({"get-default-source"}), std::string(PulseServer::kMicrophone) + "\n");
  EXPECT_EQ(devices->permission(), CapturePermission::authorized);
  bool granted = false;
  devices->requestPermission([&](bool answer) { granted = answer; });
  // Read straight after the request, with no wait: the answer has to be given before
  // requestPermission returns.
  EXPECT_TRUE(granted);
  EXPECT_NE(connection->serverDescription().find("pulseaudio"), std::string::npos) << connection->serverDescription();
}

TEST_F(PulseAudioTest, DevicesThatAppearOrGoAndANewDefaultAreSeenAndAnnounced) {
  DeviceWatch watch(*devices);
  // A remapped source on top of the sink's monitor counts as a source of its own, not as a
  // monitor, so it can stand in for a microphone being plugged in.
  server->pactl({"load-module", "module-remap-source", "source_name=usb_mic", std::string("master=") + PulseServer::kMonitor,
                 "source_properties=device.description=USB-Microphone"});
  ASSERT_TRUE(watch.waitUntil([&] { return hasDevice("usb_mic"); }));
  EXPECT_EQ(devices->inputDevices().back(), (CaptureDeviceInfo{"usb_mic", "USB-Microphone"}));

  server->pactl({"set-default-source", "usb_mic"});
  ASSERT_TRUE(watch.waitUntil([&] { return devices->defaultInputDevice() == CaptureDeviceInfo{"usb_mic", "USB-Microphone"}; }));

  // A default that is a monitor is no microphone.
  server->pactl({"set-default-source", PulseServer::kMonitor});
  ASSERT_TRUE(watch.waitUntil([&] { return !devices->defaultInputDevice(); }));

  // Unloading by module name removes every instance, so the fixture's own microphone disappears
  // along with usb_mic. The wait below expects both to be gone.
  server->pactl({"unload-module", "module-remap-source"});
  ASSERT_TRUE(watch.waitUntil([&] { return !hasDevice("usb_mic") && !hasDevice(PulseServer::kMicrophone); }));
}

TEST_F(PulseAudioTest, ACaptureDeliversWhatTheSinkPlaysInTheSourcesOwnFormat) {
  Captured captured;
  // Opened before playback starts, so that the beginning of the tone is not missed. The recording
  // may therefore start with silence, which is why a loud window is searched for below.
  auto stream = devices->openCaptureStream(PulseServer::kMicrophone, captured.callbacks());
  server->play(toneFile(1.0));
  ASSERT_TRUE(captured.waitForFrames(48000));
  // The sink's own format, which the microphone over its monitor keeps: no conversion.
  EXPECT_EQ(captured.formats().front(), (CaptureFormat{SampleType::int16, 48000, 2, true}));
  // The tone is in there: take the loudest quarter of a second.
  const auto left = captured.left();
  // 12000 frames are a quarter of a second, or 110 periods of the 440 Hz tone. The window moves in
  // steps of 4800 frames, so 48000 captured frames give eight positions, from 0 to 33600.
  constexpr std::size_t kWindow = 12000;
  std::size_t loudest = 0;
  // Starts below any possible energy, so that the first window is taken even if it is silent.
  double best = -1;
  for (std::size_t at = 0; at + kWindow <= left.size(); at += 4800) {
    double energy = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) energy += left[i] * left[i];
    if (energy > best) best = energy, loudest = at;
  }
  const std::vector<float> window(left.begin() + loudest, left.begin() + loudest + kWindow);
  EXPECT_NEAR(testing_support::dominantFrequency(window, 48000), 440.0, 5.0);
  // Closed before the failures are read: ending a capture on purpose must not be reported as one.
  stream.reset();
  EXPECT_TRUE(captured.failures().empty());
}

TEST_F(PulseAudioTest, OnlyConnectedMicrophonesCanBeOpened) {
  // The monitor does exist on the server, yet it must be refused with the same message as a name
  // that does not.
  for (const std::string uid : {"no_such_source", PulseServer::kMonitor}) {
    Captured captured;
    try {
      devices->openCaptureStream(uid, captured.callbacks());
      // Reached only if opening did not throw.
      ADD_FAILURE() << uid << " opened";
    } catch (const platform::Error& error) {
      EXPECT_EQ(std::string(error.what()), "The audio input device (" + uid + ") is not connected.");
    }
  }
}

TEST_F(PulseAudioTest, ACaptureWhoseSourceGoesAwayFailsOnceAndSaysSo) {
  server->pactl({"load-module", "module-remap-source", "source_name=usb_mic", std::string("master=") + PulseServer::kMonitor});
  // Created after the module was loaded, which is fine because waitUntil looks at the device list
  // before it waits for a notice.
  DeviceWatch watch(*devices);
  ASSERT_TRUE(watch.waitUntil([&] { return hasDevice("usb_mic"); }));
  Captured captured;
  auto stream = devices->openCaptureStream("usb_mic", captured.callbacks());
  server->pactl({"unload-module", "module-remap-source"});
  ASSERT_TRUE(captured.waitForFailure());
  // Closing first means that a second report made while the stream shuts down would show in the
  // comparison with a single message.
  stream.reset();
  EXPECT_EQ(captured.failures(), std::vector<std::string>{"The audio input device (usb_mic) was disconnected."});
}

TEST_F(PulseAudioTest, AServerThatGoesAwayConcurrentlyEndsTheCaptureAndEveryRequestFailsWithoutWaiting) {
  Captured captured;
  auto stream = devices->openCaptureStream(PulseServer::kMicrophone, captured.callbacks());
  DeviceWatch watch(*devices);
  server->kill();
  ASSERT_TRUE(captured.waitForFailure());
  EXPECT_EQ(captured.failures(),
            std::vector<std::string>{"The connection to the sound server was lost while recording from the audio "
                                     "input device (tovin_test_mic)."});
  // The capture's failure and the connection's state are waited for separately, so the test does
  // not depend on which of them shows first.
  ASSERT_TRUE(watch.waitUntil([&] { return !connection->isConnected(); }));
  EXPECT_TRUE(devices->inputDevices().empty());
  EXPECT_FALSE(devices->defaultInputDevice());
  // Starts at a value other than 0, so that the check below proves the call clears its result even
  // when it fails.
  AudioDeviceID device = 7;
  EXPECT_EQ(output->defaultOutputDevice(device), kAudioUnspecifiedError);
  EXPECT_EQ(device, 0u);
  float volume = 0;
  // The lost connection decides the error here: an unspecified error, not the bad-device error
  // that an unknown id gets from a live server.
  EXPECT_EQ(output->volume(1, volume), kAudioUnspecifiedError);
  EXPECT_THROW(devices->openCaptureStream(PulseServer::kMicrophone, captured.callbacks()), platform::Error);
  stream.reset();
}

// The bridge's main loop reads the device list; background queues make the requests.
TEST_F(PulseAudioTest, AHungServerHoldsUpNoDeviceListAndRequestsToItGiveUp) {
  // A second connection with a short limit, so that each request given up on costs half a second
  // and not the fixture's ten.
  auto impatient = PulseConnection::connect(server->serverString(), 500ms);
  PulseAudioCaptureDevices impatientDevices(impatient);
  PulseOutputAudioDevice impatientOutput(impatient);
  // Asked before the freeze and over the fixture's connection, since the frozen server could not
  // answer. The id is then used on the other connection, so it must mean the same sink on both.
  const AudioDeviceID device = defaultOutput();
  server->freeze();
  const std::vector<CaptureDeviceInfo> expected{{PulseServer::kMicrophone, PulseServer::kMicrophoneDescription}};
  // The server cannot reply now, so the list and the default have to come from what the connection
  // already knows.
  EXPECT_EQ(impatientDevices.inputDevices(), expected);
  EXPECT_EQ(impatientDevices.defaultInputDevice(), expected.front());
  float volume = 0;
  EXPECT_EQ(impatientOutput.volume(device, volume), kAudioUnspecifiedError);
  Captured captured;
  try {
    impatientDevices.openCaptureStream(PulseServer::kMicrophone, captured.callbacks());
    ADD_FAILURE() << "a hung server opened a capture";
  } catch (const platform::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "The audio input device (tovin_test_mic) cannot be opened: the sound server did not answer in time");
  }
  server->thaw();
  // Once it answers again, so do requests (the late answers to the abandoned ones are ignored).
  // The server works off its backlog first, which on a loaded machine (or under
  // ThreadSanitizer) can outlast one short request: the connection must not have been given up.
  bool answered = false;
  // Each attempt can take up to the 500 ms limit, so 60 of them allow about 30 seconds for the
  // server to catch up.
  for (int attempt = 0; attempt < 60 && !answered; ++attempt) {
    answered = impatientOutput.volume(device, volume) == kAudioNoError;
  }
  EXPECT_TRUE(answered);
  // The failed opening was reported by its exception alone; the failure callback belongs to
  // streams that did open.
  EXPECT_TRUE(captured.failures().empty());
}

TEST_F(PulseAudioTest, TheOutputDeviceIsTheDefaultSinkWithItsVolumeAndMute) {
  const AudioDeviceID device = defaultOutput();
  ASSERT_NE(device, 0u);
  ASSERT_EQ(output->setVolume(device, 0.6f), kAudioNoError);
  // The server's own view, through its command-line client.
  EXPECT_NE(server->pactl({"get-sink-volume", PulseServer::kSink}).find("60%"), std::string::npos);
  float volume = 0;
  ASSERT_EQ(output->volume(device, volume), kAudioNoError);
  // The server keeps volumes as whole steps with 65536 as the normal level, so 0.6 comes back with
  // an error of up to about 0.000015.
  EXPECT_NEAR(volume, 0.6f, 1e-4f);

  EXPECT_TRUE(output->hasMute(device));
  bool settable = false;
  EXPECT_EQ(output->isMuteSettable(device, settable), kAudioNoError);
  EXPECT_TRUE(settable);
  ASSERT_EQ(output->setMute(device, 1), kAudioNoError);
  EXPECT_NE(server->pactl({"get-sink-mute", PulseServer::kSink}).find("yes"), std::string::npos);
  std::uint32_t muted = 0;
  ASSERT_EQ(output->mute(device, muted), kAudioNoError);
  EXPECT_EQ(muted, 1u);
  ASSERT_EQ(output->setMute(device, 0), kAudioNoError);
  EXPECT_NE(server->pactl({"get-sink-mute", PulseServer::kSink}).find("no"), std::string::npos);

  // Out of range is clamped; above the normal level reads as full.
  ASSERT_EQ(output->setVolume(device, 1.7f), kAudioNoError);
  EXPECT_NE(server->pactl({"get-sink-volume", PulseServer::kSink}).find("100%"), std::string::npos);
  // Set through the server's client, because setVolume clamps and could not produce a level above
  // normal.
  server->pactl({"set-sink-volume", PulseServer::kSink, "150%"});
  ASSERT_EQ(output->volume(device, volume), kAudioNoError);
  EXPECT_EQ(volume, 1.0f);
}

TEST_F(PulseAudioTest, ASinkThatIsGoneOrNoDefaultIsNoDevice) {
  const AudioDeviceID device = defaultOutput();
  float volume = 0;
  // An id that no sink is expected to have; a live server without that sink gives the bad-device
  // error, and id 0 is treated the same way.
  EXPECT_EQ(output->volume(device + 100, volume), kAudioBadDeviceError);
  EXPECT_EQ(output->setMute(device + 100, 1), kAudioBadDeviceError);
  EXPECT_FALSE(output->hasMute(device + 100));
  EXPECT_EQ(output->volume(0, volume), kAudioBadDeviceError);

  // The microphone is built on the sink's monitor, so it is unloaded before the sink itself.
  server->pactl({"unload-module", "module-remap-source"});
  server->pactl({"unload-module", "module-null-sink"});
  EXPECT_EQ(defaultOutput(), 0u);
  // An id that was valid earlier must not go on working from remembered state once its sink is
  // gone.
  EXPECT_EQ(output->volume(device, volume), kAudioBadDeviceError);
}

// A socket that accepts connections but never says a word: a hung server.
class SilentSocket {
 public:
  explicit SilentSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; as the address was zeroed, the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Listening is enough for a client's connect to succeed, because the kernel queues the
    // connection. Nothing here calls accept or writes, so the client then waits for a reply that
    // never comes.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
  }
  ~SilentSocket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(PulseConnectionTest, NoServerOrAServerThatNeverAnswersIsAnErrorWithinTheTimeOut) {
  testing_support::TemporaryFolder folder;
  try {
    PulseConnection::connect("unix:" + (folder.path() / "nothing-here").string(), kTimeout);
    ADD_FAILURE() << "connected to nothing";
  } catch (const PulseError& error) {
    EXPECT_EQ(error.kind(), PulseErrorCase::noServer) << error.what();
  }
  // Has to stay alive during the attempt below; a closed socket would refuse the connection at
  // once instead of letting it time out.
  SilentSocket silent(folder.path() / "silent");
  try {
    // This attempt does wait out its whole limit, so the limit is kept short.
    PulseConnection::connect("unix:" + (folder.path() / "silent").string(), 300ms);
    ADD_FAILURE() << "connected to a silent socket";
  } catch (const PulseError& error) {
    EXPECT_EQ(error.kind(), PulseErrorCase::timedOut) << error.what();
  }
}

}  // namespace

}  // namespace pulse_audio_devices_tests
