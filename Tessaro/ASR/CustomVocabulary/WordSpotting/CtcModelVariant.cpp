/*
 * Maps the two CTC variants to their raw names, repositories and display names; each mapping tests
 * for ctc110m and gives anything else the ctc06b answer, so a new variant needs a branch in each.
 */
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

namespace tessaro::CtcModelVariants {

std::string_view rawValue(CtcModelVariant variant) { return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b"; }

std::optional<CtcModelVariant> fromRawValue(std::string_view raw) {
  // Searches by rawValue itself, so the two directions cannot disagree.
  for (const auto variant : allCases) {
    if (rawValue(variant) == raw) return variant;
  }
  return std::nullopt;
}

Repo repo(CtcModelVariant variant) { return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

std::string_view displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

}  // namespace tessaro::CtcModelVariants
