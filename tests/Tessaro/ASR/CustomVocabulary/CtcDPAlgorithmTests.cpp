#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

namespace ctc_dp_algorithm_tests {

using tessaro::CtcDPAlgorithm;
using tessaro::CtcLogProbs;
using Result = CtcDPAlgorithm::SpotResult;

namespace {

constexpr float lowest = -FLT_MAX;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Frames over three columns in which column `column` has the given values and the others -9.
CtcLogProbs frames(std::int64_t column, const std::vector<float>& values) {
  CtcLogProbs logProbs;
  for (const float value : values) {
    std::vector<float> row(3, -9.0f);
    row[static_cast<std::size_t>(column)] = value;
    logProbs.push_back(row);
  }
  return logProbs;
}

// Token a (column 0) is -0.1 on frame 0, token b (column 1) -0.2 on frame 1; -5 elsewhere.
CtcLogProbs twoTokenFrames() {
  return {{-0.1f, -5.0f, -9.0f}, {-5.0f, -0.2f, -9.0f}, {-5.0f, -5.0f, -9.0f}};
}

}  // namespace

TEST(CtcDPAlgorithmTest, OneTokenTakesItsBestFrameAndReportsThatFrame) {
  const CtcLogProbs logProbs = frames(1, {-1.0f, -0.5f, -2.0f});
  const std::vector<std::int64_t> keyword{1};
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keyword, 0, 3), (Result{-0.5f, 1, 2}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, true), (std::vector<Result>{{-0.5f, 1, 2}}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, false), (std::vector<Result>{{-0.5f, 1, 2}}));
}

TEST(CtcDPAlgorithmTest, TwoTokensAreScoredPerTokenAtTheLastTokensFrame) {
  const std::vector<std::int64_t> keyword{0, 1};
  const Result result = CtcDPAlgorithm::ctcWordSpotConstrained(twoTokenFrames(), keyword, 0, 3);
  EXPECT_NEAR(result.score, -0.15f, 1e-6f);  // (-0.1 + -0.2) / 2
  EXPECT_EQ(result.startFrame, 1);          // the frame of b, not of a
  EXPECT_EQ(result.endFrame, 2);
}

TEST(CtcDPAlgorithmTest, TablesHoldTheBestPrefixScoresAndTheLastPlacingFrame) {
  const std::vector<std::int64_t> keyword{0, 1};
  const auto tables = CtcDPAlgorithm::fillDPTable(twoTokenFrames(), keyword);
  ASSERT_EQ(tables.rows, 4);
  ASSERT_EQ(tables.columns, 3);
  for (std::int64_t t = 0; t < 4; ++t) EXPECT_EQ(tables.dpAt(t, 0), 0.0f);
  EXPECT_EQ(tables.dpAt(0, 1), lowest);
  EXPECT_EQ(tables.dpAt(1, 1), -0.1f);
  EXPECT_EQ(tables.dpAt(1, 2), lowest);      // two tokens need two frames
  EXPECT_EQ(tables.dpAt(2, 2), -0.1f + -0.2f);
  EXPECT_EQ(tables.dpAt(3, 2), -0.1f + -0.2f);  // frame 2 passed over
  EXPECT_EQ(tables.backtrackAt(3, 2), 1);
  EXPECT_EQ(tables.lastMatchAt(3, 2), 2);
  EXPECT_EQ(tables.backtrackAt(3, 1), 0);
  EXPECT_EQ(tables.lastMatchAt(3, 1), 1);
  EXPECT_EQ(tables.backtrackAt(0, 2), 0);
  EXPECT_EQ(tables.lastMatchAt(0, 2), 0);
  for (std::int64_t k = 0; k < 3; ++k) {
    for (std::int64_t t = 1; t < 4; ++t) EXPECT_GE(tables.dpAt(t, k), tables.dpAt(t - 1, k)) << t << "," << k;
  }
}

TEST(CtcDPAlgorithmTest, WindowsAreClampedAndMustHoldTheKeyword) {
  const CtcLogProbs logProbs = frames(1, {-1.0f, -0.5f, -2.0f});
  const std::vector<std::int64_t> one{1}, three{1, 1, 1}, none{};
  struct Case {
    const std::vector<std::int64_t>* keyword;
    std::int64_t start, end;
    Result expected;
  };
  for (const Case& c : {
           Case{&one, -5, 99, {-0.5f, 1, 2}},           // clamped to [0, 3)
           Case{&one, 2, 3, {-2.0f, 2, 3}},             // a window of exactly K frames is searched
           Case{&three, 1, 3, {minusInfinity, 1, 1}},   // W < K
           Case{&none, -4, 3, {minusInfinity, 0, 0}},   // empty keyword
           Case{&one, 2, 2, {minusInfinity, 2, 2}},     // empty window
       }) {
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, *c.keyword, c.start, c.end), c.expected)
        << c.start << ".." << c.end;
  }
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(CtcLogProbs{}, one, 0, 5), (Result{minusInfinity, 0, 0}));
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(CtcLogProbs{}, one, -15.0f, true).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, none, -15.0f, true).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, std::vector<std::int64_t>{1, 1, 1, 1}, -15.0f, true).empty());
}

TEST(CtcDPAlgorithmTest, WildcardTakesAFrameAndAddsNothing) {
  const std::vector<std::int64_t> keyword{0, -1, 1};
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(keyword), 2);
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(std::vector<std::int64_t>{-1, -2, 3}), 2);  // other negatives count
  // a on frame 0, b on frame 1 is no longer possible: the wildcard needs a frame between them.
  const CtcLogProbs logProbs{{-0.1f, -5.0f, -9.0f}, {-5.0f, -0.2f, -9.0f}, {-5.0f, -0.4f, -9.0f}};
  const Result result = CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keyword, 0, 3);
  EXPECT_NEAR(result.score, (-0.1f + -0.4f) / 2, 1e-6f);
  EXPECT_EQ(result.startFrame, 2);
  // A keyword of wildcards only is placed at no cost.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, std::vector<std::int64_t>{-1, -1}, 0, 3).score, 0.0f);
}

TEST(CtcDPAlgorithmTest, ATokenThatCanNeverBePlacedGivesAFiniteFloorScore) {
  const CtcLogProbs logProbs = frames(1, {-1.0f, -0.5f, -2.0f});
  for (const std::int64_t impossible : {std::int64_t{3}, std::int64_t{99}, std::int64_t{-2}}) {
    const std::vector<std::int64_t> keyword{1, impossible};
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keyword, 1, 3), (Result{lowest / 2, 1, 1})) << impossible;
  }
  // A frame shorter than the others cannot hold a token beyond its own entries.
  const CtcLogProbs ragged{{-1.0f, -0.5f, -2.0f}, {-1.0f}};
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(ragged, std::vector<std::int64_t>{1}, 1, 2).score, lowest);
}

TEST(CtcDPAlgorithmTest, EqualBestRowsReportTheEarlierOne) {
  // Column 2 is -0.5 on frames 1 and 3: the score stops rising at row 2.
  const CtcLogProbs logProbs = frames(2, {-3.0f, -0.5f, -4.0f, -0.5f});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, std::vector<std::int64_t>{2}, 0, 4), (Result{-0.5f, 1, 2}));
}

TEST(CtcDPAlgorithmTest, MultipleSearchKeepsOnlyScoresReachingTheMinimum) {
  const CtcLogProbs logProbs = frames(1, {-7.0f, -6.0f});
  const std::vector<std::int64_t> keyword{1};
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -5.0f, true).empty());
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -6.0f, true), (std::vector<Result>{{-6.0f, 1, 2}}));
  // Scores never fall from one frame to the next, so the one result is at the last frame.
  const CtcLogProbs rising = frames(1, {-0.2f, -3.0f, -0.1f, -4.0f});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(rising, keyword, -15.0f, true), (std::vector<Result>{{-0.1f, 2, 3}}));
}

TEST(CtcDPAlgorithmTest, AWorkspaceGivesTheSameResultsAcrossKeywords) {
  const CtcLogProbs logProbs = twoTokenFrames();
  CtcDPAlgorithm::Workspace workspace;
  for (const auto& keyword : {std::vector<std::int64_t>{0, 1}, std::vector<std::int64_t>{1}, std::vector<std::int64_t>{0, -1, 1}}) {
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, true, workspace),
              CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, true));
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keyword, 0, 3, workspace),
              CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keyword, 0, 3));
  }
}

}  // namespace ctc_dp_algorithm_tests
