#pragma once

#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace tessaro {

// `result` with the rescored text, the replacement words as its detected terms and those
// actually written as its applied terms, each in order; a list without entries is absent.
ASRResult withRescoreOutput(const ASRResult& result, const VocabularyRescorer::RescoreOutput& output);

}  // namespace tessaro
