#pragma once

#include <filesystem>
#include <string>
#include <vector>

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
