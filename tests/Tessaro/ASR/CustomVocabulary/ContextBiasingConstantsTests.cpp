/*
 * Pins the tuning values at their edges: the rescorer's settings switch between 10 and 11 terms,
 * and the spotter's minimum score falls with keyword length.
 */
#include <gtest/gtest.h>

#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace context_biasing_constants_tests {

namespace constants = tessaro::ContextBiasingConstants;

TEST(ContextBiasingConstantsTest, RescorerConfigBySize) {
  struct Case {
    std::int64_t terms;
    constants::VocabSizeConfig expected;
  };
  // Counts of zero and below take the small-vocabulary settings too.
  for (const Case& c : {Case{-4, {0.5f, 3.0f}}, Case{0, {0.5f, 3.0f}}, Case{1, {0.5f, 3.0f}}, Case{10, {0.5f, 3.0f}},
                        Case{11, {0.6f, 2.5f}}, Case{100000, {0.6f, 2.5f}}}) {
    EXPECT_EQ(constants::rescorerConfig(c.terms), c.expected) << c.terms;
  }
  EXPECT_EQ(constants::minSimilarityFloor, constants::rescorerConfig(1).minSimilarity);
}

TEST(ContextBiasingConstantsTest, SpotterFloorRelaxesForLongKeywords) {
  // Past three tokens the minimum drops by 1 per token: -12 - (5 - 3) = -14.
  EXPECT_EQ(constants::minimumSpotterScore(-12.0f, 5), -14.0f);
  EXPECT_EQ(constants::minimumSpotterScore(-12.0f, 3), -12.0f);
  EXPECT_EQ(constants::minimumSpotterScore(-12.0f, 1), -12.0f);
  EXPECT_EQ(constants::minimumSpotterScore(std::nullopt, 9), constants::defaultMinSpotterScore);
  EXPECT_EQ(constants::defaultMinSpotterScore, -15.0f);
}

}  // namespace context_biasing_constants_tests
