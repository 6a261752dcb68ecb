/*
 * Writes entries through the logger and reads them back from both places they go: the log file,
 * split by linesOf() and taken apart by parse(), and the system log, held by a SystemLogCapture.
 * The fixture's TemporaryHome moves the default log path into a temporary folder. Where a call
 * site is checked, __LINE__ + 1 is taken directly above the logging call, so those two lines must
 * stay together. Other tests cover file permissions, concurrent callers and what is left of
 * logging when the folder or the home is unavailable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "TovinMacOSBridge/TovinLogger.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace tovin_logger_tests {

using namespace tovin;
using platform::LogLevel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::readFile;
using testing_support::SystemLogCapture;
using testing_support::TemporaryHome;

namespace {

// A final line break adds no empty line: "a\nb\n" gives two. The number of lines is therefore the
// number of entries as long as no message contains a line break.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The shape of every entry: time, level word, file name and line, message.
const std::regex entryShape(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[([A-Z]+)\] \[([^\]/]+):(\d+)\]: (.*)$)");

// The parts of an entry that tests compare. The time is left out; the test of the time matches the
// shape itself.
struct Entry {
  std::string level;
  std::string file;
  int line = 0;
  std::string message;
};

// "2026-01-01T00:00:00Z [INFO] [A.cpp:7]: hi" gives INFO, A.cpp, 7 and hi. The file group accepts
// no slash, so an entry with a full path does not match. A line that doesn't match marks the test
// as failed but returns an empty entry, so the remaining lines are still checked.
Entry parse(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, entryShape)) {
    ADD_FAILURE() << "not an entry: " << line;
    return {};
  }
  return {match[2], match[3], std::stoi(match[4]), match[5]};
}

class TovinLoggerTest : public testing::Test {
 protected:
  TemporaryHome home;
  // Built from home, which must therefore be declared first.
  std::filesystem::path logFile = home.path() / "Library" / "Logs" / "Tovin" / "bridge.log";
};

}  // namespace

TEST_F(TovinLoggerTest, FirstCallCreatesTheFileAndLaterCallsAppend) {
  ASSERT_EQ(TovinLogger::defaultLogFile(), logFile);
  TovinLogger logger(TovinLogger::defaultLogFile());
  EXPECT_TRUE(std::filesystem::is_directory(logFile.parent_path()));
  // Constructing the logger makes the folder; the file itself appears with the first entry.
  EXPECT_FALSE(std::filesystem::exists(logFile));

  const int firstLine = __LINE__ + 1;
  logger.info("Found", 3);
  const std::string first = readFile(logFile);
  // The log holds what the user dictated: nobody else may read it, whatever the umask.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(logFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The folder also needs the owner's execute bit to be entered, so it has 0700 where the file has
  // 0600. Comparing for equality makes one extra bit fail.
  EXPECT_EQ(fs::status(logFile.parent_path()).permissions(), fs::perms::owner_all);
  ASSERT_EQ(linesOf(first).size(), 1u);
  // The closing line break is what lets the next append start on a line of its own.
  EXPECT_EQ(first.back(), '\n');
  const Entry entry = parse(linesOf(first)[0]);
  EXPECT_EQ(entry.level, "INFO");
  EXPECT_EQ(entry.file, "TovinLoggerTests.cpp");
  EXPECT_EQ(entry.line, firstLine);
  EXPECT_EQ(entry.message, "Found 3");

  // A LogSeparator in front replaces the space between the items and does not show up in the
  // message itself.
  logger.info(LogSeparator{", "}, "Found", 3);
  const auto lines = linesOf(readFile(logFile));
  ASSERT_EQ(lines.size(), 2u);
  // The first entry must come through unchanged, which shows that the second call appended and did
  // not start the file again.
  EXPECT_EQ(lines[0], linesOf(first)[0]);
  EXPECT_EQ(parse(lines[1]).message, "Found, 3");
}

TEST_F(TovinLoggerTest, TimeIsUtcToTheSecond) {
  TovinLogger logger(logFile);
  // Both bounds and the stamp are whole seconds, so the comparisons include equality: with 100
  // before and 101 after, either value is accepted.
  const std::time_t before = std::time(nullptr);
  logger.info("now");
  const std::time_t after = std::time(nullptr);
  std::smatch match;
  const std::string line = linesOf(readFile(logFile)).at(0);
  ASSERT_TRUE(std::regex_match(line, match, entryShape));
  std::tm parsed{};
  std::istringstream(match[1].str()) >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%SZ");
  // timegm reads the fields as UTC. mktime would apply the local time zone, and the check would
  // then depend on where it runs.
  const std::time_t stamped = timegm(&parsed);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(TovinLoggerTest, LevelsReachFileAndSystemLog) {
  SystemLogCapture capture;
  TovinLogger logger(logFile);
  const int line = __LINE__ + 1;
  // All six calls share one source line because a single number is compared with every entry;
  // splitting them up would break the test.
  logger.debug("d"); logger.info("i"); logger.notice("n"); logger.warning("w"); logger.error("e"); logger.critical("c");

  std::vector<std::string> words;
  for (const auto& text : linesOf(readFile(logFile))) {
    const Entry entry = parse(text);
    EXPECT_EQ(entry.line, line);
    words.push_back(entry.level + ":" + entry.message);
  }
  EXPECT_THAT(words, ElementsAre("DEBUG:d", "INFO:i", "NOTICE:n", "WARNING:w", "ERROR:e", "CRITICAL:c"));

  // The system log carries the whole __FILE__ path, while the file entry has the bare file name.
  const std::string site = std::string(__FILE__) + ":" + std::to_string(line);
  std::vector<std::pair<LogLevel, std::string>> system;
  for (const auto& entry : capture.entries()) {
    EXPECT_EQ(entry.subsystem, "com.tovin");
    EXPECT_EQ(entry.category, "default");
    system.emplace_back(entry.level, entry.message);
  }
  // Two irregularities are pinned down here: debug puts the call site after the message and the
  // others before it, and a warning reaches the system log at error level, the same as an error.
  EXPECT_THAT(system, ElementsAre(std::pair(LogLevel::debug, "d [" + site + "]"), std::pair(LogLevel::info, "[" + site + "] i"),
                                  std::pair(LogLevel::notice, "[" + site + "] n"), std::pair(LogLevel::error, "[" + site + "] w"),
                                  std::pair(LogLevel::error, "[" + site + "] e"), std::pair(LogLevel::fault, "[" + site + "] c")));
}

TEST_F(TovinLoggerTest, ItemsOfAnyKindAreDescribed) {
  TovinLogger logger(logFile);
  const std::optional<int> none;
  // An empty optional reads "nil", a filled one shows its value, and an exception shows its what()
  // text.
  logger.info("flag", true, 2.5, std::string("text"), none, std::optional<int>(4), std::runtime_error("broken"), 'x');
  logger.warning("two\nlines");
  const auto lines = linesOf(readFile(logFile));
  // Two calls give three lines, because the line break inside the message is written as it is. The
  // third line has no header, so it is compared directly and not through parse().
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse(lines[0]).message, "flag true 2.5 text nil 4 broken x");
  EXPECT_EQ(parse(lines[1]).message, "two");
  EXPECT_EQ(lines[2], "lines");
}

TEST_F(TovinLoggerTest, ConcurrentCallsWriteWholeLinesInEachThreadsOrder) {
  TovinLogger logger(logFile);
  constexpr int threads = 8;
  constexpr int perThread = 300;
  const std::string padding(200, 'p');  // long entries make torn writes likely if unserialised
  {
    // The jthreads join when this vector goes out of scope, so the file is complete before it is
    // read below.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      // t is copied because the loop goes on changing it; the captures by reference outlive the
      // threads thanks to the join.
      workers.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) logger.info("thread", t, "entry", i, padding);
      });
    }
  }
  const auto lines = linesOf(readFile(logFile));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  // Holds the entry number expected next per thread, starting at 0 on first use. Threads may
  // interleave freely, but a lost, repeated or swapped entry within one thread breaks its count.
  std::map<int, int> next;
  const std::regex message(R"(thread (\d+) entry (\d+) p{200})");
  for (const auto& line : lines) {
    std::smatch match;
    const std::string text = parse(line).message;
    ASSERT_TRUE(std::regex_match(text, match, message)) << line;
    const int thread = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "out of order for thread " << thread;
  }
}

TEST_F(TovinLoggerTest, UnwritableLogFolderKeepsTheSystemLogHalf) {
  std::filesystem::create_directories(logFile.parent_path().parent_path());
  // A regular file now has the name of the log folder, so opening bridge.log beneath it fails with
  // "Not a directory".
  std::ofstream(logFile.parent_path()) << "a plain file where the folder belongs";
  SystemLogCapture capture;
  TovinLogger logger(logFile);
  logger.info("still", "returns");
  logger.error("and again");
  EXPECT_TRUE(capture.contains(LogLevel::info, "still returns"));
  EXPECT_TRUE(capture.contains(LogLevel::error, "and again"));
  // Exactly two messages, one for each logging call: a failed write is reported again the next
  // time, and the calls still return.
  EXPECT_THAT(capture.messagesContaining("Failed to write to log file: "),
              ElementsAre("Failed to write to log file: Not a directory", "Failed to write to log file: Not a directory"));
  EXPECT_TRUE(std::filesystem::is_regular_file(logFile.parent_path()));
}

TEST_F(TovinLoggerTest, WithoutAHomeOnlyTheSystemLogIsWritten) {
  // Starts before the logger is built, so that messages from its constructor would be captured as
  // well.
  SystemLogCapture capture;
  TovinLogger logger(std::nullopt);
  logger.info("system only");
  EXPECT_TRUE(capture.contains(LogLevel::error, "Unable to access Library directory"));
  EXPECT_TRUE(capture.contains(LogLevel::info, "system only"));
  // With no path there is no attempt to write, hence no write failure beside the one message about
  // the Library directory.
  EXPECT_TRUE(capture.messagesContaining("Failed to write").empty());
}

TEST_F(TovinLoggerTest, DefaultFileFallsBackToThePasswordDatabaseHome) {
  unsetenv("HOME");  // TemporaryHome restores it
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // This compares a path and builds no logger, so nothing is written to the account's real home.
  EXPECT_EQ(TovinLogger::defaultLogFile(), std::filesystem::path(entry->pw_dir) / "Library" / "Logs" / "Tovin" / "bridge.log");
}

TEST_F(TovinLoggerTest, SharedInstanceIsOneForTheProcess) {
  TovinLogger& shared = TovinLogger::shared();
  EXPECT_EQ(&shared, &TovinLogger::shared());
  ASSERT_TRUE(shared.logFileURL());
  // Just the last two parts are compared, since the one instance may have been created while HOME
  // had another value.
  EXPECT_EQ(shared.logFileURL()->filename(), "bridge.log");
  EXPECT_EQ(shared.logFileURL()->parent_path().filename(), "Tovin");
}

}  // namespace tovin_logger_tests
