#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "TovinMacOSBridge/Accessibility/SelectedTextReader.hpp"
#include "TovinMacOSBridge/StandardOutput.hpp"
#include "tests/support/BridgeHarness.hpp"

namespace standard_output_tests {

namespace {

using namespace tovin;

// An unbuffered stream target that records each write it receives and notices when one
// starts while another is still under way (each write lingers a little to make that likely).
class WriteRecorder final : public std::streambuf {
 public:
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool overlapped() const { return overlapped_; }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    record(std::string(text, static_cast<std::size_t>(count)));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) record(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }

 private:
  void record(std::string text) {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(mutex_);
      writes_.push_back(std::move(text));
    }
    inside_.fetch_sub(1);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

}  // namespace

TEST(StandardOutputTest, ConcurrentStateLinesAndReaderLinesNeverSplitEachOther) {
  WriteRecorder recorder;
  std::ostream stream(&recorder);
  testing_support::BridgeHarness h;
  h.outputStream = &stream;
  h.start();
  h.bootstrap();

  // A failing Accessibility read makes the selected-text reader print, from its own thread,
  // while the main loop prints state changes.
  h.desktop.simulatedAccessibility().setTrusted(false);
  SelectedTextReader reader(h.desktop.workspace(), h.desktop.accessibility(), h.loopThread.loop(), nullptr, stream);
  std::thread background([&] {
    for (int i = 0; i < 100; ++i) reader.getSelectedTextByAX("");
  });
  for (int i = 0; i < 100; ++i) {
    h.receive({MessageType::stateSync, std::nullopt, StateSyncPayload{i % 2 ? PTTState::inactive : PTTState::active}});
  }
  background.join();

  EXPECT_FALSE(recorder.overlapped());
  const auto writes = recorder.writes();
  ASSERT_GE(writes.size(), 201u);  // the readiness line, 100 state lines, 100 reader lines
  for (const auto& write : writes) {
    // One write per line, whole.
    ASSERT_FALSE(write.empty());
    EXPECT_EQ(write.find('\n'), write.size() - 1) << write;
  }
}

}  // namespace standard_output_tests
