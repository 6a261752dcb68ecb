/*
 * Checks how FrameCutter turns a byte stream into frames ended by <||EOM||>, and how isValidUtf8
 * judges byte sequences. Blocks go in through append, which calls a sink for each complete frame
 * and keeps the unfinished tail for the next call. The tests cover split points, the cap on
 * pending bytes, taking a frame's bytes, buffer reuse and a sink that stops the cut.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TovinMacOSBridge/Messages/FrameCutter.hpp"
#include "TovinMacOSBridge/Messages/Utf8.hpp"

namespace frame_cutter_tests {

using namespace tovin;
using testing::ElementsAre;

namespace {

struct Cut {
  std::vector<std::string> frames;
  FrameCutter::Result last = FrameCutter::Result::ok;
};

// Feeds the blocks in order and stops at the first result other than ok, leaving it in `last`.
// Frames cut before that point stay in `frames`, so a test can check what was delivered ahead of
// an overflow.
Cut feed(FrameCutter& cutter, const std::vector<std::string>& blocks) {
  Cut cut;
  for (const auto& block : blocks) {
    cut.last = cutter.append(block, [&](FrameCutter::Frame& frame) {
      cut.frames.emplace_back(frame.view());
      return true;
    });
    if (cut.last != FrameCutter::Result::ok) break;
  }
  return cut;
}

}  // namespace

// Covers an empty frame, a frame that ends in the delimiter's first character ("x<"), and
// near-delimiters that must stay pending. The tail is 19 bytes: 8 of "||EOM||>", which lacks its
// "<", 7 of "<||EOM|" and 4 of "tail".
TEST(FrameCutterTest, SameFramesHoweverTheStreamIsSplit) {
  const std::string stream = "{\"a\":1}<||EOM||><||EOM||>second<||EOM||>x<<||EOM||>||EOM||><||EOM|tail";
  const std::vector<std::string> expected = {"{\"a\":1}", "", "second", "x<"};
  // Tries every split point, both ends included, so the delimiter is also cut at each of its inner
  // positions and one block may be empty.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameCutter cutter;
    const Cut cut = feed(cutter, {stream.substr(0, split), stream.substr(split)});
    EXPECT_EQ(cut.frames, expected) << "split at " << split;
    EXPECT_EQ(cutter.pendingBytes(), std::string("||EOM||><||EOM|tail").size());
  }
  FrameCutter bytewise;
  std::vector<std::string> single;
  for (char c : stream) single.emplace_back(1, c);
  EXPECT_EQ(feed(bytewise, single).frames, expected);
}

TEST(FrameCutterTest, CapCountsPendingBytesOnly) {
  constexpr std::size_t cap = 32;
  {
    FrameCutter cutter(cap);
    EXPECT_EQ(feed(cutter, {std::string(cap, 'a')}).last, FrameCutter::Result::ok);  // exactly the cap
    EXPECT_EQ(cutter.pendingBytes(), cap);
    EXPECT_EQ(feed(cutter, {"b"}).last, FrameCutter::Result::overflow);                // one more
  }
  {
    FrameCutter cutter(cap);
    // The delimiter is 9 bytes and counts towards the cap: 23 + 9 = 32 fits, while 24 + 9 = 33
    // below does not. Sending it twice shows that a finished frame frees its room.
    const std::string exact = std::string(cap - 9, 'a') + "<||EOM||>";  // frame and delimiter fill the cap
    const Cut cut = feed(cutter, {exact, exact});
    EXPECT_EQ(cut.last, FrameCutter::Result::ok);
    EXPECT_EQ(cut.frames.size(), 2u);
    EXPECT_EQ(feed(cutter, {std::string(cap - 8, 'a') + "<||EOM||>"}).last, FrameCutter::Result::overflow);
  }
  {
    // Frames already complete in a block do not count against the next frame's room.
    FrameCutter cutter(cap);
    // "one" is still delivered; the next frame then needs 31 + 9 = 40 bytes and overflows.
    const Cut cut = feed(cutter, {"one<||EOM||>" + std::string(cap - 1, 'b') + "<||EOM||>"});
    EXPECT_EQ(cut.last, FrameCutter::Result::overflow);
    EXPECT_THAT(cut.frames, ElementsAre("one"));
    FrameCutter roomy(cap);
    // The block is 12 + 32 + 3 = 47 bytes, more than the cap, but no single frame with its
    // delimiter exceeds 32.
    const Cut fits = feed(roomy, {"one<||EOM||>" + std::string(cap - 9, 'b') + "<||EOM||>two"});
    EXPECT_EQ(fits.last, FrameCutter::Result::ok);
    EXPECT_EQ(fits.frames.size(), 2u);
    EXPECT_EQ(roomy.pendingBytes(), 3u);
  }
}

TEST(FrameCutterTest, TakingAFrameGivesItsBytesAndLeavesTheRest) {
  FrameCutter cutter;
  std::vector<std::string> taken;
  const auto take = [&](FrameCutter::Frame& frame) {
    taken.push_back(frame.take());
    return true;
  };
  const std::string large(3 << 20, 'L');  // spans many reads
  // 3 MiB in blocks of 65536 bytes makes 48 appends before the delimiter arrives.
  for (std::size_t at = 0; at < large.size(); at += 65536) cutter.append(std::string_view(large).substr(at, 65536), take);
  cutter.append("<||EOM||>", take);  // ends the buffer exactly
  cutter.append("a<||EOM||>b<||EOM||>c", take);  // whole in one read, and the start of the next
  cutter.append("<||EOM||>", take);
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], large);
  EXPECT_EQ(taken[1], "a");
  EXPECT_EQ(taken[2], "b");
  EXPECT_EQ(taken[3], "c");
  EXPECT_EQ(cutter.pendingBytes(), 0u);
}

TEST(FrameCutterTest, KeepsItsBufferForLargeFramesAndGivesItBackForSmallOnes) {
  FrameCutter cutter;
  const auto ignore = [](FrameCutter::Frame&) { return true; };
  // Sends one frame of `size` bytes plus its delimiter in blocks of up to 64 KiB, as a series of
  // reads would, so the buffer has to grow step by step.
  const auto feedFrame = [&](std::size_t size) {
    const std::string stream = std::string(size, 'x') + "<||EOM||>";
    for (std::size_t at = 0; at < stream.size(); at += 65536) cutter.append(std::string_view(stream).substr(at, 65536), ignore);
  };
  feedFrame(8 << 20);
  const std::size_t reserved = cutter.reservedBytes();
  EXPECT_GE(reserved, std::size_t{8} << 20);
  EXPECT_LT(reserved, std::size_t{32} << 20);  // grown with the frame, not to the 50 MiB cap
  feedFrame(6 << 20);
  EXPECT_EQ(cutter.reservedBytes(), reserved);  // the next large frame reuses it
  feedFrame(100 << 10);
  feedFrame(100 << 10);
  EXPECT_LE(cutter.reservedBytes(), std::size_t{1} << 20);  // small frames: the memory goes back
  cutter.reset();
  EXPECT_LT(cutter.reservedBytes(), 64u);
}

TEST(FrameCutterTest, SinkCanStopTheCut) {
  FrameCutter cutter;
  int calls = 0;
  // ++calls < 1 is already false on the first call, so "b" is never offered although it is
  // complete.
  const auto result = cutter.append("a<||EOM||>b<||EOM||>", [&](FrameCutter::Frame&) { return ++calls < 1; });
  EXPECT_EQ(result, FrameCutter::Result::stopped);
  EXPECT_EQ(calls, 1);
}

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  // Includes the edges of the valid range: U+D7FF, just below the surrogates, and U+10FFFF, the
  // last code point.
  for (std::string_view good : {"", "plain ascii text longer than eight", "h\xc3\xa9llo", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "aaaaaaaaaaaaaaa\xc3\xa9"}) {
    EXPECT_TRUE(isValidUtf8(good)) << good;
  }
  // Covers stray and missing continuation bytes, overlong forms such as C0 AF for "/", the
  // surrogate U+D800 (ED A0 80) and U+110000 (F4 90 80 80), one past the end. The ASCII run before
  // a truncated character checks that a long plain prefix does not hide it.
  for (std::string_view bad : {"\xff", "\xc3", "abc\xc3", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\x80", "aaaaaaaa\xe2\x82", "\xe2\x28\xa1"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace frame_cutter_tests
