/*
 * Checks the rounding of audio samples to encoder frames, the one-line description of the host,
 * the memory readings and the parsing of Linux system files. The summary is tested twice: on a
 * hand-filled host, where the exact text is known, and on the running machine, where only its
 * shape can be. The logging test installs a process-wide log capture and has to remove it again
 * before its locals go away.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Runtime/HostInfo.hpp"
#include "Tessaro/Shared/ASRConstants.hpp"
#include "Tessaro/Shared/SystemInfo.hpp"

namespace system_info_tests {

using tessaro::SystemInfo;
using testing::MatchesRegex;
using testing::StartsWith;

TEST(ASRConstantsTest, EncoderFramesRoundUp) {
  using tessaro::ASRConstants::calculateEncoderFrames;
  // A started frame counts as a whole one: 1281 samples need 2 frames of 1280, and 240000 / 1280 =
  // 187.5 gives 188. Zero samples give zero frames.
  EXPECT_EQ(calculateEncoderFrames(0), 0);
  EXPECT_EQ(calculateEncoderFrames(1), 1);
  EXPECT_EQ(calculateEncoderFrames(1280), 1);
  EXPECT_EQ(calculateEncoderFrames(1281), 2);
  EXPECT_EQ(calculateEncoderFrames(240000), 188);
  static_assert(tessaro::ASRConstants::samplesPerEncoderFrame ==
                tessaro::ASRConstants::melHopSize * tessaro::ASRConstants::encoderSubsampling);
  static_assert(tessaro::ASRConstants::maxModelSamples == 15 * tessaro::ASRConstants::sampleRate);
}

TEST(SystemInfoTest, SummaryHasItsSixPartsInOrderWithChipFallbacks) {
  platform::HostInfo host;
  host.operatingSystem = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)";
  host.processorBrand = "Example CPU @ 3.00GHz";
  host.hardwareModel = "Board 4";
  host.activeProcessors = 6;
  host.processors = 8;
  host.physicalMemoryBytes = 16ull << 30;
  const std::string arch = platform::buildArchitectureName();
  EXPECT_EQ(SystemInfo::summary(host), "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0), arch=" + arch +
                                           ", chip=Example CPU @ 3.00GHz, cores=6/8, mem=16 GB, rosetta=false");
  // The chip name falls back step by step: processor brand, then hardware model, then a fixed
  // word. The same host is changed in place, so each check builds on the ones before.
  host.processorBrand.reset();
  EXPECT_THAT(SystemInfo::summary(host), testing::HasSubstr(", chip=Board 4, "));
  host.hardwareModel.reset();
  EXPECT_THAT(SystemInfo::summary(host), testing::HasSubstr(", chip=UnknownChip, "));
  // An empty brand is still a value, so it is printed as it is; only an absent one triggers the
  // fallback.
  host.processorBrand = "";
  EXPECT_THAT(SystemInfo::summary(host), testing::HasSubstr(", chip=, "));
  host.translated = true;
  EXPECT_THAT(SystemInfo::summary(host), testing::EndsWith(", rosetta=true"));
}

TEST(SystemInfoTest, SummaryOfThisMachineNamesItsOperatingSystem) {
  const std::string line = SystemInfo::summary();
  EXPECT_THAT(line, MatchesRegex(".+, arch=[a-z0-9_]+, chip=.*, cores=[0-9]+/[0-9]+, mem=[0-9.]+ [A-Za-z]+, "
                                 "rosetta=(true|false)"));
  EXPECT_THAT(line, testing::Not(StartsWith("macOS")));
  // Exactly one of the two flags has to hold, so a build for anything but x86_64 counts as Apple
  // silicon here, even on Linux.
  EXPECT_EQ(SystemInfo::isIntelMac, std::string(platform::buildArchitectureName()) == "x86_64");
  EXPECT_NE(SystemInfo::isAppleSilicon, SystemInfo::isIntelMac);
}

TEST(SystemInfoTest, ByteCountsUseBinaryUnits) {
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(0), "0 bytes");
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(512), "512 bytes");
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(2048), "2 KB");
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(1536ull << 20), "1.5 GB");
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(24ull << 30), "24 GB");
  // 300 KB is 0.29 of a MB, so 5.29 is rounded to one decimal; whole results such as "24 GB" drop
  // the decimal.
  EXPECT_EQ(SystemInfo::formatBinaryByteCount((5ull << 20) + (300ull << 10)), "5.3 MB");
}

TEST(SystemInfoTest, ResidentMemoryIsReadAndPeakIsNeverBelowIt) {
  const auto current = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current && peak);
  EXPECT_GT(*current, 1u << 20);
  // Filling with ones writes to the pages, which is what makes them count as resident.
  std::vector<char> touched(64u << 20, 1);  // 64 MiB made resident
  const auto grown = SystemInfo::currentResidentMemoryBytes();
  // Asks for 48 of the 64 MiB, which leaves room for other pages being released in the meantime.
  EXPECT_GE(*grown, *current + (48u << 20));
  EXPECT_GE(*SystemInfo::peakResidentMemoryBytes(), *grown);
  // Reading the buffer afterwards keeps it in use until both measurements are done.
  EXPECT_EQ(touched[touched.size() / 2], 1);
}

TEST(SystemInfoTest, ConcurrentFirstCallsLogTheHostLineOnce) {
  std::mutex mutex;
  int lines = 0;
  platform::SystemLog::setCapture([&](const platform::SystemLogEntry& entry) {
    if (entry.message.starts_with("Host environment: ")) {
      // The capture can run on several threads at once, so the counter needs the lock.
      std::lock_guard lock(mutex);
      ++lines;
    }
  });
  // A reporter of the test's own: the process's one may have logged in an earlier test.
  tessaro::SystemInfoReporter reporter;
  {
    // The jthreads join when this block ends, so all eight calls are over before the ninth below
    // and before the count is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.logIfNeeded(tessaro::AppLogger("T")); });
  }
  reporter.logIfNeeded(tessaro::AppLogger("Other"));
  // The capture holds references to mutex and lines, so it must be gone before they are destroyed.
  platform::SystemLog::setCapture(nullptr);
  EXPECT_EQ(lines, 1);
}

TEST(HostInfoTest, ParsesOsReleaseAndCpuinfo) {
  EXPECT_EQ(platform::operatingSystemName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without a PRETTY_NAME the result is put together from NAME and VERSION; single quotes are
  // stripped like double ones.
  EXPECT_EQ(platform::operatingSystemName("NAME='Alpine Linux'\nVERSION=3.19\n"), "Alpine Linux 3.19");
  EXPECT_EQ(platform::operatingSystemName("# nothing\n"), std::nullopt);
  EXPECT_EQ(platform::processorModelName("processor\t: 0\nmodel name\t: Example CPU\nflags\t: x\n"), "Example CPU");
  EXPECT_EQ(platform::processorModelName("Hardware\t: BCM2835\n"), std::nullopt);
}

}  // namespace system_info_tests
