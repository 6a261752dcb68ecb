/*
 * Gathers the token texts of one window's timings into a new list, empty when there are none.
 */
#include "Tessaro/ASR/Streaming/StreamingTranscriptionUpdate.hpp"

namespace tessaro {

std::vector<std::string> StreamingTranscriptionUpdate::tokens() const {
  std::vector<std::string> texts;
  texts.reserve(tokenTimings.size());
  for (const auto& timing : tokenTimings) texts.push_back(timing.token);
  return texts;
}

}  // namespace tessaro
