/*
 * Checks fuzzy lookup of vocabulary terms by edit distance. Small hand-written trees fix the rules
 * for case, accents and limits, a seeded random set is compared with a plain scan over all terms,
 * and a huge set of equal terms tests depth. Results are compared without regard to order, so the
 * tree's layout may change freely.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Tessaro/Shared/StringUtils.hpp"

namespace bk_tree_tests {

using tessaro::BKTree;
using tessaro::CustomVocabularyTerm;

namespace {

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& text : texts) terms.emplace_back(text);
  return terms;
}

using Found = std::multiset<std::pair<std::string, std::int64_t>>;

// A multiset, because equal terms must each be returned and a plain set would hide a lost
// duplicate. The original spelling is recorded, not the normalized one.
Found found(const std::vector<BKTree::SearchResult>& results) {
  Found set;
  for (const auto& result : results) set.emplace(result.term.text, result.distance);
  return set;
}

}  // namespace

TEST(BKTreeTest, EmptyAndCounted) {
  const BKTree empty({});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0);
  EXPECT_TRUE(empty.search("anything", 3).empty());

  const BKTree three(termsOf({"alpha", "beta", "gamma"}));
  EXPECT_FALSE(three.isEmpty());
  EXPECT_EQ(three.count(), 3);
  // A negative limit finds nothing, not even the exact term.
  EXPECT_TRUE(three.search("alpha", -1).empty());
}

TEST(BKTreeTest, CaseAndDistances) {
  const BKTree tree(termsOf({"Tovin", "tovin", "Tessaro", "Tobin", "Caf\u00E9"}));
  EXPECT_EQ(found(tree.search("tovin", 0)), (Found{{"Tovin", 0}, {"tovin", 0}}));
  EXPECT_EQ(found(tree.search("TOVIN", 0)), (Found{{"Tovin", 0}, {"tovin", 0}}));
  EXPECT_EQ(found(tree.search("Tovin", 1)), (Found{{"Tovin", 0}, {"tovin", 0}, {"Tobin", 1}}));
  // The query spells the accent as a separate combining mark. Counting code points without
  // normalizing would give a distance above 0.
  EXPECT_EQ(found(tree.search("Cafe\u0301", 0)), (Found{{"Caf\u00E9", 0}}));  // one character either way
  const auto results = tree.search("TESSARO", 0);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].normalizedText, "tessaro");
  EXPECT_EQ(results[0].term, CustomVocabularyTerm("Tessaro"));
}

TEST(BKTreeTest, SearchEqualsABruteForceScan) {
  // The fixed seed and plain modulo make the texts identical on every standard library, so a
  // failure can be repeated; the library's distributions would not promise that.
  std::mt19937 random(20);
  const std::string letters = "abcde";
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < length; ++k) text += letters[random() % letters.size()];
    if (random() % 4 == 0) text[0] = static_cast<char>(std::toupper(text[0]));
    texts.push_back(text);
  }
  const BKTree tree(termsOf(texts));
  // "xyz" shares no letter with the texts, so its distance is the longer of the two lengths:
  // nothing matches up to 2, and at 3 all texts of up to three letters do.
  for (const std::string query : {"abc", "E", "ddddd", "a", "bacade", "xyz"}) {
    for (std::int64_t k = 0; k <= 3; ++k) {
      Found expected;
      for (const auto& text : texts) {
        const auto d = static_cast<std::int64_t>(
            tessaro::StringUtils::levenshteinDistance(platform::text::lowercased(query), platform::text::lowercased(text)));
        if (d <= k) expected.emplace(text, d);
      }
      std::size_t visited = 0;
      EXPECT_EQ(found(tree.search(query, k, &visited)), expected) << query << " k=" << k;
      // No term may be visited twice.
      EXPECT_LE(visited, texts.size());
    }
  }
}

TEST(BKTreeTest, LongChainsOfEqualTermsNeedNoRecursion) {
  // Equal terms are at distance 0 from each other, so they can form one chain 20000 deep.
  // Building, searching and destroying it must all work without a call per level, or the stack
  // could overflow.
  const std::vector<std::string> texts(20000, "same");
  const BKTree tree(termsOf(texts));
  EXPECT_EQ(tree.count(), 20000);
  EXPECT_EQ(tree.search("SAME", 0).size(), 20000u);
  EXPECT_TRUE(tree.search("other", 1).empty());
}

}  // namespace bk_tree_tests
