#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaro/Repo.hpp"

namespace tessaro {

// The two CTC acoustic models vocabulary boosting can score terms with.
enum class CtcModelVariant { ctc110m, ctc06b };

namespace CtcModelVariants {
inline constexpr std::array<CtcModelVariant, 2> allCases = {CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
// "ctc110m", "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// The case of exactly one of the raw values (case-sensitive); none otherwise.
std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
// The model repository: parakeetCtc110m or parakeetCtc06b.
Repo repo(CtcModelVariant variant);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
}  // namespace CtcModelVariants

}  // namespace tessaro
