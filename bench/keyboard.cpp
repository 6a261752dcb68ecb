// Round trip of one key event from the keyboard tap's thread to the main loop's decision and
// back, as the global keyboard tap performs it for every key event of the session (the whole
// session's keyboard input waits for it). The delegate is the real keyboard manager with a
// push-to-talk shortcut configured; the measured key does not match it, so each event is routed,
// matched, fed to the long-typing detector and passed.
//
// Measured on the tap thread around each callback call: median and 99th percentile, with an
// idle main loop and with a busy one (a paste's timers and a context task hopping to the main
// loop). The peer is a bare request/answer hand-off between two threads through a mutex and a
// condition variable, measured in the same program; `ratio_median` and `ratio_p99` divide by it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Desktop/SimulatedAccessibility.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "TovinMacOSBridge/Keyboard/KeyboardManager.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;

constexpr int samplesPerRun = 20000;

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> nanoseconds) {
  std::sort(nanoseconds.begin(), nanoseconds.end());
  const auto at = [&](double q) { return nanoseconds[static_cast<std::size_t>(q * (nanoseconds.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

// ---- the peer: a bare two-thread hand-off ------------------------------------------------------

Percentiles measureBareHandOff() {
  std::mutex mutex;
  std::condition_variable askedChanged, answeredChanged;
  std::uint64_t asked = 0, answered = 0;
  bool done = false;
  std::thread answerer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      askedChanged.wait(lock, [&] { return done || asked > answered; });
      if (done) return;
      answered = asked;
      lock.unlock();
      answeredChanged.notify_one();  // notified outside the lock: the waker does not block at once
      lock.lock();
    }
  });
  std::vector<double> samples;
  samples.reserve(samplesPerRun);
  for (int i = 0; i < samplesPerRun; ++i) {
    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      ++asked;
    }
    askedChanged.notify_one();
    {
      std::unique_lock lock(mutex);
      answeredChanged.wait(lock, [&] { return answered == asked; });
    }
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  askedChanged.notify_one();
  answerer.join();
  return percentiles(std::move(samples));
}

const Percentiles& bareHandOff() {
  static const Percentiles measured = measureBareHandOff();
  return measured;
}

// ---- a desktop tap that drives the callback in measured batches ----------------------------------

// Serves the keyboard tap's callback on the tap thread (inside run()) with batches of key
// events that the benchmark asks for, timing each callback call there.
class BenchTaps final : public platform::desktop::KeyboardEventTap {
 public:
  class Handle final : public platform::desktop::EventTapHandle {
   public:
    Handle(BenchTaps& owner, Callback callback) : owner_(owner), callback_(std::move(callback)) {}
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void run() override { owner_.serve(callback_); }
    void stop() override { owner_.end(); }

   private:
    BenchTaps& owner_;
    Callback callback_;
    std::atomic<bool> enabled_{false};
  };

  std::unique_ptr<platform::desktop::EventTapHandle> createTap(Callback callback) override {
    return std::make_unique<Handle>(*this, std::move(callback));
  }

  void waitUntilServing() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return serving_; });
  }

  // Runs `count` callbacks on the tap thread and returns their durations in nanoseconds.
  std::vector<double> measure(int count) {
    std::unique_lock lock(mutex_);
    requested_ = count;
    samples_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return requested_ == 0; });
    return samples_;
  }

 private:
  void serve(const Callback& callback) {
    std::unique_lock lock(mutex_);
    serving_ = true;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return ended_ || requested_ > 0; });
      if (ended_) return;
      const int count = requested_;
      lock.unlock();
      std::vector<double> samples;
      samples.reserve(count);
      for (int i = 0; i < count; ++i) {
        // Alternate press and release of a key that matches no shortcut.
        const KeyEvent event{i % 2 ? KeyEventType::keyUp : KeyEventType::keyDown, 0, 0, 0, false};
        const auto start = Clock::now();
        benchmark::DoNotOptimize(callback(event));
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      }
      lock.lock();
      samples_ = std::move(samples);
      requested_ = 0;
      changed_.notify_all();
    }
  }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool serving_ = false;
  bool ended_ = false;
  int requested_ = 0;
  std::vector<double> samples_;
};

class IdleDelegate final : public tovin::KeyboardEventDelegate {
 public:
  void keyboardManagerDidRequestStart(const std::vector<std::string>&) override {}
  void keyboardManagerDidRequestStop(bool, const std::vector<std::string>&) override {}
  void keyboardManagerDidRequestCancel(const std::vector<std::string>&) override {}
  void keyboardManagerDidRequestLock(const std::vector<std::string>&) override {}
  tovin::PTTState currentPttState() const override { return tovin::PTTState::inactive; }
  void keyboardManagerDidRequestCorrection() override {}
  void keyboardManagerDidFail(const std::string&) override {}
  void keyboardManagerDidRequestPasteLast() override {}
  void keyboardManagerDidDetectKeyDown(const std::string&, double) override {}
};

// Keeps the main loop busy the way a dictation does: a paste's chain of short timers (the
// pauses between pieces and the clipboard restore) and a context task on a worker that hops to
// the main loop for each of its Accessibility steps.
class BusyMainLoop {
 public:
  explicit BusyMainLoop(platform::MainLoop& loop) : loop_(loop) {
    armPasteTimer();
    context_ = std::thread([this] {
      while (!stopping_) {
        spin(std::chrono::microseconds(200));  // reading the tree off the main thread
        loop_.sync([] { spin(std::chrono::microseconds(30)); });  // one main-thread step
      }
    });
  }
  ~BusyMainLoop() {
    stopping_ = true;
    context_.join();
    loop_.sync([this] { timer_.cancel(); });
  }

 private:
  static void spin(std::chrono::microseconds duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
    }
  }
  void armPasteTimer() {
    timer_ = loop_.after(std::chrono::milliseconds(2), [this] {
      spin(std::chrono::microseconds(50));  // a paste step: pasteboard write, key posting
      if (!stopping_) armPasteTimer();
    });
  }

  platform::MainLoop& loop_;
  platform::TimerHandle timer_;
  std::atomic<bool> stopping_{false};
  std::thread context_;
};

void reportAgainstPeer(benchmark::State& state, const Percentiles& measured) {
  const auto& peer = bareHandOff();
  state.counters["median_ns"] = measured.median;
  state.counters["p99_ns"] = measured.p99;
  state.counters["peer_median_ns"] = peer.median;
  state.counters["peer_p99_ns"] = peer.p99;
  state.counters["ratio_median"] = measured.median / peer.median;
  state.counters["ratio_p99"] = measured.p99 / peer.p99;
}

void keyEventRoundTrip(benchmark::State& state, bool busy) {
  testing_support::TemporaryHome home;  // the bridge logger writes under the home
  platform::desktop::SimulatedAccessibility accessibility;
  BenchTaps taps;
  testing_support::LoopThread main;
  auto delegate = std::make_shared<IdleDelegate>();
  std::shared_ptr<tovin::KeyboardManager> manager;
  tovin::LongTypingDetector detector;
  main.loop().sync([&] {
    manager = std::make_shared<tovin::KeyboardManager>(main.loop(), taps, accessibility);
    manager->setDelegate(delegate);
    manager->setLongTypingDetector(&detector);
    tovin::BridgeConfig config;
    config.shortcuts = {"Backquote"};
    config.cancelShortcut = "Escape";
    manager->setupMonitoring(config);
  });
  taps.waitUntilServing();
  std::unique_ptr<BusyMainLoop> load;
  if (busy) load = std::make_unique<BusyMainLoop>(main.loop());

  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto batch = taps.measure(samplesPerRun);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    samples.insert(samples.end(), batch.begin(), batch.end());
  }
  load.reset();
  main.loop().sync([&] { manager.reset(); });
  reportAgainstPeer(state, percentiles(std::move(samples)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * samplesPerRun);
}

void BM_KeyEventRoundTripIdleMainLoop(benchmark::State& state) { keyEventRoundTrip(state, false); }
void BM_KeyEventRoundTripBusyMainLoop(benchmark::State& state) { keyEventRoundTrip(state, true); }

void BM_BareConditionVariableHandOff(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(measureBareHandOff());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  reportAgainstPeer(state, bareHandOff());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * samplesPerRun);
}

}  // namespace

BENCHMARK(BM_BareConditionVariableHandOff)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEventRoundTripIdleMainLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEventRoundTripBusyMainLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
