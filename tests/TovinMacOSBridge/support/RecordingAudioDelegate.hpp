/*
 * Stores what an audio recorder reports through its delegate, so that a test can wait for it and
 * inspect it. The callbacks turn their arguments into an Event and pass it to record(), which
 * appends it under the mutex and then wakes waitFor(). The readers return copies taken under the
 * same mutex, so they can run while callbacks arrive on another thread. Events pile up until
 * clear(), and waitFor() counts those that came before it was called.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TovinMacOSBridge/Audio/AudioRecorderDelegate.hpp"
#include "TovinMacOSBridge/Audio/RecorderError.hpp"

namespace testing_support {

// Records every callback of a recorder, in arrival order, with its thread's view of the data.
class RecordingAudioDelegate final : public tovin::AudioRecorderDelegate {
 public:
  enum class Kind { chunk, start, error, deviceChange };
  struct Event {
    Kind kind;
    std::vector<float> samples{};  // chunk
    double durationMs = 0;       // chunk
    std::optional<std::string> deviceId{};
    std::string text{};          // error
    bool fatal = true;           // error
    std::string debugText{};     // error
  };

  void audioRecorderDidReceiveAudioChunk(tovin::AudioRecorderProtocol&, const std::vector<std::uint8_t>& chunk,
                                         double durationMs) override {
    Event event{Kind::chunk};
    // The division drops an incomplete float at the end: 10 bytes give 2 samples, and the copy
    // below then takes 8 bytes.
    event.samples.resize(chunk.size() / sizeof(float));
    std::memcpy(event.samples.data(), chunk.data(), event.samples.size() * sizeof(float));
    event.durationMs = durationMs;
    record(std::move(event));
  }
  void audioRecorderDidStart(tovin::AudioRecorderProtocol&, const std::optional<std::string>& deviceId) override {
    record(Event{Kind::start, {}, 0, deviceId});
  }
  void audioRecorderDidEncounterError(tovin::AudioRecorderProtocol&, const std::exception& error) override {
    const auto* recorderError = dynamic_cast<const tovin::RecorderError*>(&error);
    // An exception that is not a RecorderError counts as fatal. The null check has to come first,
    // as it guards the call to isFatal().
    record(Event{Kind::error, {}, 0, std::nullopt, error.what(), !recorderError || recorderError->isFatal(),
                 tovin::recorderDebugText(error)});
  }
  void audioRecorderDeviceDidChange(tovin::AudioRecorderProtocol&, const std::optional<std::string>& deviceId) override {
    record(Event{Kind::deviceChange, {}, 0, deviceId});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> eventsOf(Kind kind) const {
    std::vector<Event> found;
    // events() hands over a copy, so the mutex is already free while this loop runs.
    for (auto& event : events()) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> found;
    for (auto& event : events()) found.push_back(event.kind);
    return found;
  }
  // Waits (bounded) until `count` events of `kind` have come.
  bool waitFor(Kind kind, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so events that are already there return true
    // at once; at the time limit the result is its last value.
    return changed_.wait_for(lock, limit, [&] {
      std::size_t found = 0;
      for (const auto& event : events_) found += event.kind == kind;
      return found >= count;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  void record(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Called after the lock is released, so a woken waiter can take the mutex straight away.
    changed_.notify_all();
  }

  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace testing_support
