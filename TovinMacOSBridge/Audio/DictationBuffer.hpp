#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tovin {

// The longest dictation the bridge keeps, in 16 kHz samples: 30 minutes, 115 MB. The one bound
// of the offline buffer and of a stopped dictation's late chunks (DictationHandOver).
inline constexpr std::size_t kLongestDictationSamples = 30 * 60 * 16000;

// The 16 kHz mono samples of the dictation being recorded, oldest first, with a bound on their
// number: the main application may send chunks in any mode and of any size, and a dictation
// longer than the bound is cut at it rather than let the bridge's memory grow without end.
// The storage of an ordinary dictation is kept for the next one, so that appending 100 ms
// chunks does not reallocate; the storage of a long one is given back once it is taken or
// cleared. Any thread.
class DictationBuffer {
 public:
  struct Limits {
    std::size_t maxSamples = kLongestDictationSamples;
    // Storage up to 2 minutes (7.7 MB) stays for the next dictation.
    std::size_t keptCapacity = 2 * 60 * 16000;
  };

  explicit DictationBuffer(Limits limits);
  DictationBuffer() : DictationBuffer(Limits{}) {}
  DictationBuffer(const DictationBuffer&) = delete;
  DictationBuffer& operator=(const DictationBuffer&) = delete;

  // Appends the chunk's little-endian float32 samples (a trailing partial sample is ignored),
  // as many as the bound leaves room for; the first chunk of a dictation that does not fit is
  // logged.
  void append(std::span<const std::uint8_t> chunk);
  // Every sample, handed over without a copy; the dictation ends and the buffer is empty.
  std::vector<float> take();
  // Drops every sample; the dictation ends.
  void clear();

  std::size_t size() const;
  std::size_t capacity() const;
  const Limits& limits() const { return limits_; }

  // Appends the chunk's samples to `samples`, a dictation's, as many as `maxSamples` leaves
  // room for, the storage growing no further than the bound; the first cut of the dictation
  // (`cutLogged` still false) is logged. The caller holds the lock that guards both.
  static void appendWithin(std::vector<float>& samples, std::span<const std::uint8_t> chunk, std::size_t maxSamples,
                           bool& cutLogged);

 private:
  const Limits limits_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  bool overflowLogged_ = false;
};

}  // namespace tovin
