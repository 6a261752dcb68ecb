#pragma once

#include <vector>

#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace tessaro {

// The data files of the text-to-speech repository's constants_bin folder, read once per model
// store and then only read.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // latentDim (32) values: the beginning-of-sequence latent
  std::vector<float> textEmbedTable;  // vocabSize x embeddingDim values; row r embeds token id r
  SentencePieceTokenizer tokenizer;
};

}  // namespace tessaro
