#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace online_diarizer_test {

// What the scripted embedding model gives for a voice of amplitude at / 8.
inline std::vector<float> oneHot(std::size_t at) {
  std::vector<float> embedding(256, 0.0f);
  embedding[at] = 1.0f;
  return embedding;
}

inline std::vector<float> zeros() { return std::vector<float>(256, 0.0f); }

// The case of the DiarizerError `call` throws (its text into `text` when given); a call that
// throws nothing fails the test.
inline tessaro::DiarizerErrorCase errorCase(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const tessaro::DiarizerError& error) {
    if (text) *text = error.what();
    return error.kind();
  }
  ADD_FAILURE() << "no error";
  return tessaro::DiarizerErrorCase::invalidArrayBounds;
}

}  // namespace online_diarizer_test
