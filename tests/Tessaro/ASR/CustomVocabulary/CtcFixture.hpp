#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/CtcModelBuilder.hpp"

namespace ctc_fixture {

// Pieces (Unigram scores) of the scripted CTC sets: columns 0 to 7, the blank is column 8.
//  0 <unk> (0)  1 ▁ (-2)  2 ▁t (-3)  3 o (-2)  4 vin (-4)  5 ▁tovin (-5)  6 ▁a (-3)  7 a (-2)
inline std::vector<testing_support::CtcModelBuilder::Piece> pieces() {
  return {{"<unk>", 0}, {"\u2581", -2}, {"\u2581t", -3}, {"o", -2}, {"vin", -4}, {"\u2581tovin", -5}, {"\u2581a", -3}, {"a", -2}};
}

// Pieces for vocabulary boosting around the term "Therapist": columns 0 to 7, blank 8.
//  0 <unk> (0)  1 ▁ (-2)  2 ▁Thera (-3)  3 pist (-3)  4 ▁the (-3)  5 ▁ra (-3)  6 ▁tovin (-5)  7 ▁tobin (-5)
// so "Therapist" is [2, 3], "the rapist" [4, 5, 3] and "rapist" [5, 3].
inline std::vector<testing_support::CtcModelBuilder::Piece> therapistPieces() {
  return {{"<unk>", 0},     {"\u2581", -2},  {"\u2581Thera", -3}, {"pist", -3},
          {"\u2581the", -3}, {"\u2581ra", -3}, {"\u2581tovin", -5}, {"\u2581tobin", -5}};
}

// Columns of therapistPieces().
inline constexpr std::int64_t thera = 2, pist = 3, the = 4, ra = 5;

// A frame of therapistPieces() that is mostly "▁Thera", with "▁the" far above the rest.
inline std::vector<float> theraRow() {
  std::vector<float> row(9, -10.0f);
  row[thera] = 0.0f;
  row[the] = -2.0f;
  return row;
}

// "Therapist" ([▁Thera, pist]) and `terms` - 1 fillers.
inline tessaro::CustomVocabularyContext therapistVocabulary(std::size_t terms = 1) {
  tessaro::CustomVocabularyContext result;
  result.terms.emplace_back("Therapist", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{thera, pist});
  for (std::size_t i = 1; i < terms; ++i) {
    result.terms.emplace_back("filler" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                              std::vector<std::int64_t>{0});
  }
  return result;
}

// The builder's set, varied, in the variant's cache folder (tokenizer included), loaded.
inline tessaro::CtcModels installCtcModels(testing_support::CtcModelBuilder& builder,
                                           testing_support::CtcModelBuilder::Variations variations = {},
                                           tessaro::CtcModelVariant variant = tessaro::CtcModelVariant::ctc110m) {
  const auto folder = tessaro::CtcModels::defaultCacheDirectory(variant);
  std::filesystem::remove_all(folder);
  builder.vary(variations).writeModelSet(folder);
  return tessaro::CtcModels::loadDirect(folder, variant);
}

// A hub serving the scripted set under both CTC repositories, in a fresh home.
class CtcTest : public hub_fixture::HubTest {
 protected:
  void publishBoth() {
    for (const auto variant : tessaro::CtcModelVariants::allCases) {
      builder.publish(hub, tessaro::CtcModelVariants::repo(variant).remotePath(), staging.path());
    }
  }
  static std::filesystem::path cacheFolder(tessaro::CtcModelVariant variant) {
    return tessaro::CtcModels::defaultCacheDirectory(variant);
  }

  template <typename Error, typename Action>
  static std::string failure(Action action) {
    try {
      action();
    } catch (const Error& error) {
      return error.what();
    }
    return "no failure";
  }

  testing_support::CtcModelBuilder builder{pieces()};
};

}  // namespace ctc_fixture
