#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::dsp {

// Who runs which part of a ComputeThreads split. The parts are dealt out in shares, one per
// seat (the split's caller sits at seat 0, the pool's workers at 1 on), and a seat claims its
// own share's parts first, front to back, then what is left of the others', from the back of
// the share with the most left.
//
// So when every thread is ready, each thread runs the same parts of a product on every call,
// and a product's weights stay in the caches of the processor that reads them: split among
// four processors, a 21 MB matrix read in shares that moved from thread to thread between
// calls streamed at about half the rate of shares that stayed put. A thread that starts late
// or loses its processor still holds nobody up: the others take its parts.
//
// Claims are lock-free. Each share is one word, (split, next part, end of the share), changed
// by compare-and-swap only, so a claim takes a part of the split in force, even from a thread
// that read the word one split earlier. The split's number tells a seat which split its
// own share is of, so that it takes from others' shares only of that split.
class SplitClaims {
 public:
  // The most parts one split may have.
  static constexpr std::int64_t mostParts = 0xffff;

  // Room for `seats` seats (at least one).
  explicit SplitClaims(std::size_t seats);

  std::size_t seats() const noexcept { return seats_; }

  // Deals parts [0, parts) out among the first `shares` seats, in contiguous shares as even as
  // can be (parts clamped to [0, mostParts], shares to [1, seats()]). Only once every part of
  // the previous split has been claimed.
  void post(std::int64_t parts, std::int64_t shares);

  // A part for the thread at `seat`: its own share's next, else the last of the share with the
  // most parts left (the first such after it); nothing once every part is claimed, and nothing
  // for now when a post is under way (anyLeft() tells whether to look again).
  std::optional<std::int64_t> claim(std::size_t seat);

  // Whether any part of the split in force is unclaimed.
  bool anyLeft() const;

 private:
  struct alignas(64) Share {
    std::atomic<std::uint64_t> word{0};
  };

  static std::uint64_t word(std::uint32_t split, std::int64_t next, std::int64_t end);
  // A part claimed from one share, or none: the share is done, or not of the split asked for
  // (`later` when it is of a split posted after that one).
  struct Taken {
    std::optional<std::int64_t> part;
    bool later = false;
  };

  enum class End { front, back };

  static std::int32_t aheadOf(std::uint64_t word, std::uint32_t split);
  static Taken claimFrom(Share& share, std::uint32_t split, End end);

  std::size_t seats_;
  std::unique_ptr<Share[]> shares_;
  std::uint32_t split_ = 0;  // splits posted, modulo 2^32; written by the poster alone
};

}  // namespace platform::dsp
