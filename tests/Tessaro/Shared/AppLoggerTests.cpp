#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "Tessaro/Shared/AppLogger.hpp"

namespace app_logger_tests {

using tessaro::AppLogger;
using testing::MatchesRegex;

namespace {

// Collects what the system log receives while alive.
class LogCapture {
 public:
  LogCapture() {
    platform::SystemLog::setCapture([this](const platform::SystemLogEntry& entry) {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    });
  }
  ~LogCapture() { platform::SystemLog::setCapture(nullptr); }
  std::vector<platform::SystemLogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::SystemLogEntry> entries_;
};

void ignoreSignal(int) {}

// Standard error replaced by a pipe whose buffer is already full, so that the next write to it
// blocks until the test reads; put back at the end.
class BlockedStandardError {
 public:
  BlockedStandardError() {
    if (::pipe(ends_) != 0) return;
    const int flags = ::fcntl(ends_[1], F_GETFL);
    ::fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    for (ssize_t n; (n = ::write(ends_[1], block.data(), block.size())) > 0;) filled_ += static_cast<std::size_t>(n);
    ::fcntl(ends_[1], F_SETFL, flags);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends_[1], STDERR_FILENO);
  }
  ~BlockedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    for (int fd : {saved_, ends_[0], ends_[1]}) ::close(fd);
  }
  std::size_t filled() const { return filled_; }
  // Reads the filling and then what was written after it, until `expected` more bytes came.
  std::string readAfterFilling(std::size_t expected) {
    std::string bytes(filled_ + expected, '\0');
    std::size_t read = 0;
    while (read < bytes.size()) {
      // Bounded, so that a line that never comes fails the test instead of hanging it.
      pollfd readable{ends_[0], POLLIN, 0};
      if (::poll(&readable, 1, 10000) <= 0) break;
      const ssize_t n = ::read(ends_[0], bytes.data() + read, bytes.size() - read);
      if (n <= 0) break;
      read += static_cast<std::size_t>(n);
    }
    bytes.resize(read);
    return bytes.size() > filled_ ? bytes.substr(filled_) : std::string();
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::size_t filled_ = 0;
};

}  // namespace

TEST(AppLoggerTest, ALineInterruptedByASignalFromAConcurrentThreadStillArrivesWhole) {
  // A handler installed without SA_RESTART: a blocked write returns EINTR when it runs.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const AppLogger logger("Test");
  const std::string message = "a warning that must not be lost";
  std::string arrived;
  {
    BlockedStandardError blocked;
    ASSERT_GT(blocked.filled(), 0u);
    std::atomic<bool> logged{false};
    const pthread_t loggingThread = pthread_self();
    std::thread reader([&] {
      // Interrupt the blocked write a few times, then make room for it.
      for (int i = 0; i < 5 && !logged; ++i) {
        pthread_kill(loggingThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      arrived = blocked.readAfterFilling(std::string("[00:00:00.000] [WARN] [Tessaro.Test] \n").size() + message.size());
    });
    logger.warning(message);
    logged = true;
    reader.join();
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_THAT(arrived, MatchesRegex(R"(\[[0-9:.]{12}\] \[WARN\] \[Tessaro\.Test\] a warning that must not be lost
)"));
}

TEST(AppLoggerTest, OnlyWarningsAndWorseReachStandardErrorAsOneLineEach) {
  const AppLogger logger("ASR");
  testing::internal::CaptureStderr();
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  const std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");

  testing::internal::CaptureStderr();
  logger.warning("model missing");
  logger.error("two\nlines");
  logger.fault("f");
  const std::string loud = testing::internal::GetCapturedStderr();
  EXPECT_THAT(loud, MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[WARN\] \[Tessaro\.ASR\] model missing
\[[0-9:.]{12}\] \[ERROR\] \[Tessaro\.ASR\] two
lines
\[[0-9:.]{12}\] \[FAULT\] \[Tessaro\.ASR\] f
)"));
}

TEST(AppLoggerTest, EveryCallReachesTheSystemLogWithWarningAsError) {
  LogCapture capture;
  const AppLogger logger("sub.system", "Store");
  testing::internal::CaptureStderr();
  logger.debug("a");
  logger.notice("b");
  logger.warning("c");
  logger.fault("d");
  testing::internal::GetCapturedStderr();
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<platform::LogLevel> types = {platform::LogLevel::debug, platform::LogLevel::notice,
                                                 platform::LogLevel::error, platform::LogLevel::fault};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, types[i]);
    EXPECT_EQ(entries[i].subsystem, "sub.system");
    EXPECT_EQ(entries[i].category, "Store");
  }
  EXPECT_EQ(entries[2].message, "c");
}

TEST(AppLoggerTest, DefaultSubsystemAppliesOnlyToLoggersMadeAfterTheChange) {
  const AppLogger before("X");
  EXPECT_EQ(before.subsystem, "com.norvane");
  AppLogger::setDefaultSubsystem("com.host");
  const AppLogger after("X");
  EXPECT_EQ(before.subsystem, "com.norvane");
  EXPECT_EQ(after.subsystem, "com.host");
  EXPECT_EQ(after.osLogger.subsystem(), "com.host");
  AppLogger::setDefaultSubsystem("com.norvane");
}

TEST(AppLoggerTest, EmptyCategoryAndLevelsFromRawValues) {
  testing::internal::CaptureStderr();
  AppLogger("").warning("m");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("] [Tessaro.] m\n"));
  EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
  EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
  EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
  EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
}

TEST(AppLoggerTest, ClosedStandardErrorIsReportedOnStandardOutput) {
  testing::internal::CaptureStdout();  // first, so its file does not take the freed descriptor 2
  const int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  AppLogger("ASR").warning("lost");
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(out, "Failed to write to stderr: Bad file descriptor\n");
}

TEST(AppLoggerTest, ConcurrentLinesNeverInterleave) {
  const AppLogger logger("Race");
  testing::internal::CaptureStderr();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logger.error(std::string(200, static_cast<char>('a' + t)));
    });
  }
  threads.clear();
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex line(R"(\[[0-9:.]{12}\] \[ERROR\] \[Tessaro\.Race\] (a{200}|b{200}|c{200}|d{200}))");
  std::size_t count = 0;
  for (std::size_t start = 0; start < out.size(); ++count) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line));
    start = end + 1;
  }
  EXPECT_EQ(count, 200u);
}

}  // namespace app_logger_tests
