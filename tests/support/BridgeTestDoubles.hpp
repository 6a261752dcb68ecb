/*
 * Two kinds of doubles: gmock classes, whose answers and expectations each test sets, and
 * hand-written recorders for the interfaces with coroutine methods, which keep the texts they are
 * given. The recorders guard their lists with a mutex and return copies, and their switches are
 * atomic, so a test can read and change them from its own thread while the bridge works on
 * another.
 */
#pragma once

// Recording test doubles for the components the application delegate drives.

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "TovinMacOSBridge/Audio/AudioRecorderProtocol.hpp"
#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"
#include "TovinMacOSBridge/Audio/ISystemAudioManager.hpp"
#include "TovinMacOSBridge/Insertion/ChangeApplier.hpp"
#include "TovinMacOSBridge/Insertion/IClipboard.hpp"
#include "TovinMacOSBridge/Accessibility/IContextGatherer.hpp"
#include "TovinMacOSBridge/Keyboard/IKeyboardManager.hpp"
#include "TovinMacOSBridge/Accessibility/ISelectedTextReader.hpp"

namespace testing_support {

// setDelegate stores nothing: delegate() returns an empty weak pointer until a test scripts it.
class MockKeyboardManager : public tovin::IKeyboardManager {
 public:
  MOCK_METHOD(std::weak_ptr<tovin::KeyboardEventDelegate>, delegate, (), (const, override));
  MOCK_METHOD(void, setDelegate, (std::weak_ptr<tovin::KeyboardEventDelegate>), (override));
  MOCK_METHOD(void, setupMonitoring, (const tovin::BridgeConfig&), (override));
  MOCK_METHOD(void, ensureTapEnabled, (), (override));
  MOCK_METHOD(void, setIsRecordingShortcut, (bool), (override));
  MOCK_METHOD(void, removeMonitoring, (), (override));
  MOCK_METHOD(void, cancelScheduledStop, (), (override));
  MOCK_METHOD(void, setLongTypingDetector, (tovin::LongTypingDetector*), (override));
};

// The callback given to setOnContextUpdate is not kept; a test that wants to send updates has to
// save it with an action.
class MockContextGatherer : public tovin::IContextGatherer {
 public:
  MOCK_METHOD(tovin::ContextTask, getContext, (bool, bool), (override));
  MOCK_METHOD(void, setOnContextUpdate, (std::function<void(const tovin::Context&)>), (override));
  MOCK_METHOD(void, cancelGatherings, (), (override));
};

// A task that has already finished with `context`.
inline tovin::ContextTask finishedContextTask(const tovin::Context& context) {
  // Completed before it is returned, so nothing else has to run for the context to be available.
  tovin::ContextTask task;
  task.complete(context);
  return task;
}

// The stop token is passed on to the test's action, so a scripted reader can watch for
// cancellation.
class MockSelectedTextReader : public tovin::ISelectedTextReader {
 public:
  MOCK_METHOD(tovin::SelectedTextContext, getSelectedText, (std::stop_token), (override));
};

// Unscripted calls do nothing. In particular stopRecording does not call its completion function,
// and startRecording sends the delegate no audio; a test that depends on either must supply an
// action.
class MockAudioRecorder : public tovin::AudioRecorderProtocol {
 public:
  MOCK_METHOD(void, startRecording, (const std::optional<std::string>&, std::weak_ptr<tovin::AudioRecorderDelegate>),
              (override));
  MOCK_METHOD(void, stopRecording, (std::function<void()>), (override));
  MOCK_METHOD(void, cancelRecording, (), (override));
  MOCK_METHOD(void, switchDevice, (const std::string&), (override));
};

// gmock's default for a bool is false, so waitUntilIdle reports "not idle" unless a test says
// otherwise, as BridgeHarness does.
class MockSystemAudioManager : public tovin::ISystemAudioManager {
 public:
  MOCK_METHOD(void, mute, (), (override));
  MOCK_METHOD(void, unmute, (), (override));
  MOCK_METHOD(bool, waitUntilIdle, (platform::Duration), (override));
};

// Without a script, isReady and isModelDownloadedOnDisk answer false and the string and container
// results are empty.
class MockOfflineASRManager : public tovin::IOfflineASRManager {
 public:
  MOCK_METHOD(bool, isReady, (), (const, override));
  MOCK_METHOD(std::string, currentModel, (), (const, override));
  MOCK_METHOD(void, setTranscriptionModel, (const std::optional<std::string>&), (override));
  MOCK_METHOD(bool, isModelDownloadedOnDisk, (), (const, override));
  MOCK_METHOD(void, downloadModel, (Progress, std::stop_token), (override));
  // The map type needs its own parentheses, since the macro would otherwise split it at the comma.
  MOCK_METHOD(void, downloadFromURLs,
              (const std::string&, (const std::map<std::string, std::string>&), Progress, std::stop_token), (override));
  MOCK_METHOD(void, initialize, (std::stop_token), (override));
  MOCK_METHOD(std::string, transcribe, (std::vector<float>, std::stop_token), (override));
  MOCK_METHOD(void, appendAudioChunk, (std::span<const std::uint8_t>), (override));
  MOCK_METHOD(std::vector<float>, takeBufferedSamples, (), (override));
  MOCK_METHOD(void, clearBuffer, (), (override));
  MOCK_METHOD((std::map<std::string, bool>), getDownloadedModels, (), (const, override));
  MOCK_METHOD(void, removeModel, (const std::string&), (override));
};

// Records insertions and answers each with the scripted result, or throws something that is
// not a standard exception (coroutines cannot be mocked).
class RecordingChangeApplier : public tovin::ChangeApplier {
 public:
  platform::Awaitable<bool> insert(std::string text) override {
    {
      // The inner block releases the lock before the throw or the return. The text is recorded
      // first, so an insertion that then fails still shows up in texts().
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    }
    // An int is not a std::exception, so a handler for that type misses it and only catch (...) or
    // a handler for int stops it. This switch wins over the scripted result.
    if (throwsUnknown) throw 7;
    co_return result.load();
  }
  std::atomic<bool> throwsUnknown{false};
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Read at each insertion, so a change applies from the next one on.
  std::atomic<bool> result{true};

 private:
  // Mutable so that the const texts() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingClipboard : public tovin::IClipboard {
 public:
  bool avoidHistory() const override { return avoidHistory_; }
  void setAvoidHistory(bool value) override { avoidHistory_ = value; }
  // Records the text whatever the history flag says. Nothing suspends while the lock is held.
  platform::Awaitable<void> copy(std::string text) override {
    std::lock_guard lock(mutex_);
    copied_.push_back(std::move(text));
    co_return;
  }
  std::vector<std::string> copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
  }

 private:
  // Starts as true, so a test can see the code under test switch it off.
  std::atomic<bool> avoidHistory_{true};
  mutable std::mutex mutex_;
  std::vector<std::string> copied_;
};

}  // namespace testing_support
