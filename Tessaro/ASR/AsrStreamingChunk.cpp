#include <algorithm>
#include <sstream>

#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderV3.hpp"

// Streaming window transcription: one window of a live stream decoded with the decoder state of
// its source, carried on to the next window, and the new tokens freed of what merely repeats
// the end of the stream's earlier tokens.
namespace tessaro {

namespace {

// "[12, 7, 99]"
std::string listed(const std::vector<std::int64_t>& tokens, std::size_t from, std::size_t count) {
  std::ostringstream text;
  text << '[';
  for (std::size_t i = 0; i < count; ++i) text << (i ? ", " : "") << tokens[from + i];
  text << ']';
  return text.str();
}

bool sameRun(const std::vector<std::int64_t>& a, std::size_t aFrom, const std::vector<std::int64_t>& b, std::size_t bFrom,
             std::size_t length) {
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(aFrom), a.begin() + static_cast<std::ptrdiff_t>(aFrom + length),
                    b.begin() + static_cast<std::ptrdiff_t>(bFrom));
}

template <typename T>
std::vector<T> withoutFirst(const std::vector<T>& values, std::size_t count) {
  return {values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size())), values.end()};
}

}  // namespace

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                                      const std::vector<std::int64_t>& previousTokens,
                                                                      bool isLastChunk) {
  TdtDecoderState& stored = decoderState(source);
  const TdtDecoderState::Snapshot before(stored);
  TdtDecoderState working = stored;  // shares the recurrent arrays with the stored state
  StreamingChunkResult result;
  try {
    // Windows longer than the model's are decoded as consecutive pieces of whole frames, the
    // state carried from piece to piece. A later piece resumes at the frame where the carried
    // state says decoding goes on, with the frame before it as context (the decoder starts one
    // frame in): a piece starting bare would be taken for an overlapping window and skip its
    // first frames, and a token left at the very end of a piece (its duration reaching the end)
    // would be lost at the seam, so that last frame is decoded again.
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t pieceSamples = windowSamples / samplesPerFrame * samplesPerFrame;
    std::int64_t from = 0;  // the piece's first sample, context included
    std::int64_t adjustment = 0;
    for (bool firstPiece = true;; firstPiece = false) {
      const std::int64_t length = total > windowSamples ? std::min(pieceSamples, total - from) : total;
      const std::span<const float> piece(samples.data() + from, static_cast<std::size_t>(length));
      std::int64_t validLength = length;
      if (previousTokens.empty() && firstPiece) {
        const std::int64_t aligned = (length + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
        if (aligned > length && aligned <= windowSamples) validLength = aligned;
      }
      const bool lastPiece = from + length >= total;
      auto [hypothesis, encoderSequenceLength] = executeMLInferenceWithTimings(
          piece, windowSamples, validLength, std::nullopt, working, adjustment, isLastChunk && lastPiece, 0);
      std::size_t removed = 0;
      if (firstPiece && !previousTokens.empty() && hypothesis.hasTokens()) {
        removed = static_cast<std::size_t>(removeDuplicateTokenSequence(previousTokens, hypothesis.ySequence, 12).second);
      }
      const std::int64_t frameShift = from / samplesPerFrame;
      for (std::size_t i = removed; i < hypothesis.ySequence.size(); ++i) {
        result.tokens.push_back(hypothesis.ySequence[i]);
        result.timestamps.push_back(hypothesis.timestamps[i] + frameShift);
        result.confidences.push_back(hypothesis.tokenConfidences[i]);
      }
      result.encoderSequenceLength = encoderSequenceLength;
      if (lastPiece) break;
      // The frame (from the window's start) where decoding goes on: the carried overshoot past
      // the piece's end, or the piece's last frame again when it stopped exactly at the end.
      const std::int64_t end = (from + length) / samplesPerFrame;
      const std::int64_t jump = working.timeJump.value_or(0);
      const std::int64_t resume = std::max(jump == 0 ? end - 1 : end + jump, frameShift + 2);
      from = (resume - 1) * samplesPerFrame;
      adjustment = 1 - jump;  // the decoder starts at jump + adjustment = frame 1 of the piece
    }
  } catch (...) {
    before.restore(stored);
    throw;
  }
  stored = working;
  return result;
}

std::pair<std::vector<std::int64_t>, std::int64_t> AsrManager::removeDuplicateTokenSequence(
    const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& currentTokens, std::int64_t maxOverlap) const {
  std::vector<std::int64_t> current = currentTokens;
  std::int64_t dropped = 0;
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      std::find(std::begin(TdtDecoderV3::boundaryTokens), std::end(TdtDecoderV3::boundaryTokens), current.front()) !=
          std::end(TdtDecoderV3::boundaryTokens)) {
    current.erase(current.begin());
    dropped = 1;
  }
  const auto currentCount = static_cast<std::int64_t>(current.size());
  if (previous.size() < 2 || std::min(currentCount, maxOverlap) < 2) return {current, dropped};

  const auto previousCount = static_cast<std::int64_t>(previous.size());
  const std::int64_t window = std::min<std::int64_t>(previousCount, 15);
  const std::int64_t longest = std::min({currentCount, maxOverlap, window});
  for (std::int64_t k = longest; k >= 2; --k) {
    const auto from = static_cast<std::size_t>(previousCount - k);
    if (sameRun(previous, from, current, 0, static_cast<std::size_t>(k))) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(k) + ": " +
                    listed(current, 0, static_cast<std::size_t>(k)));
      return {withoutFirst(current, static_cast<std::size_t>(k)), dropped + k};
    }
  }
  const std::int64_t start = previousCount - window;
  const std::int64_t limit = config_.tdtConfig.boundarySearchFrames;
  for (std::int64_t k = longest; k >= 2; --k) {
    for (std::int64_t s = start; s + k <= previousCount; ++s) {
      for (std::int64_t i = 0; i < std::min(currentCount - k + 1, limit); ++i) {
        if (!sameRun(previous, static_cast<std::size_t>(s), current, static_cast<std::size_t>(i), static_cast<std::size_t>(k))) continue;
        logger_.debug("Found duplicate sequence length=" + std::to_string(k) + " at currStart=" + std::to_string(i) + ": " +
                      listed(current, static_cast<std::size_t>(i), static_cast<std::size_t>(k)) +
                      " (boundarySearch=" + std::to_string(limit) + ")");
        return {withoutFirst(current, static_cast<std::size_t>(i + k)), dropped + i + k};
      }
    }
  }
  return {current, dropped};
}

}  // namespace tessaro
