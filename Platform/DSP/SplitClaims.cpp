#include "Platform/DSP/SplitClaims.hpp"

#include <algorithm>

namespace platform::dsp {

namespace {

// A share's word: the split's number in the high half, the next part to claim and the end of
// the share in the two quarters below.
constexpr unsigned splitClaimsPartBits = 16;
constexpr std::uint64_t splitClaimsPartMask = (std::uint64_t{1} << splitClaimsPartBits) - 1;

std::uint32_t splitClaimsSplit(std::uint64_t word) { return static_cast<std::uint32_t>(word >> (2 * splitClaimsPartBits)); }

std::int64_t splitClaimsNext(std::uint64_t word) { return static_cast<std::int64_t>((word >> splitClaimsPartBits) & splitClaimsPartMask); }

std::int64_t splitClaimsEnd(std::uint64_t word) { return static_cast<std::int64_t>(word & splitClaimsPartMask); }

}  // namespace

SplitClaims::SplitClaims(std::size_t seats) : seats_(std::max<std::size_t>(seats, 1)), shares_(std::make_unique<Share[]>(seats_)) {}

std::uint64_t SplitClaims::word(std::uint32_t split, std::int64_t next, std::int64_t end) {
  return (std::uint64_t{split} << (2 * splitClaimsPartBits)) | (static_cast<std::uint64_t>(next) << splitClaimsPartBits) |
         static_cast<std::uint64_t>(end);
}

void SplitClaims::post(std::int64_t parts, std::int64_t shares) {
  parts = std::clamp<std::int64_t>(parts, 0, mostParts);
  shares = std::clamp<std::int64_t>(shares, 1, static_cast<std::int64_t>(seats_));
  ++split_;
  // Seats past the shares get an empty share of this split: their threads only take from others.
  for (std::size_t seat = 0; seat < seats_; ++seat) {
    const auto s = std::min(static_cast<std::int64_t>(seat), shares);
    // Sequentially consistent, as the pool's sleepers check for parts left after counting
    // themselves asleep: one of the two sees the other.
    shares_[seat].word.store(word(split_, parts * s / shares, parts * std::min(s + 1, shares) / shares), std::memory_order_seq_cst);
  }
}

// Splits compared as numbers that wrap: how far the share's split is past `split`. A share of
// an earlier split (not dealt yet in a post under way) has nothing left, as every part of it
// was claimed before the post began.
std::int32_t SplitClaims::aheadOf(std::uint64_t word, std::uint32_t split) {
  return static_cast<std::int32_t>(splitClaimsSplit(word) - split);
}

SplitClaims::Taken SplitClaims::claimFrom(Share& share, std::uint32_t split, End end) {
  std::uint64_t seen = share.word.load(std::memory_order_acquire);
  for (;;) {
    const std::int32_t ahead = aheadOf(seen, split);
    if (ahead != 0) return Taken{std::nullopt, ahead > 0};
    const std::int64_t next = splitClaimsNext(seen), last = splitClaimsEnd(seen);
    if (next == last) return Taken{std::nullopt, false};
    const bool front = end == End::front;
    const std::uint64_t taken = front ? seen + (std::uint64_t{1} << splitClaimsPartBits) : seen - 1;
    // Acquiring the word the poster released: the split's own fields, written before it, are
    // in view to whoever wins a part.
    if (share.word.compare_exchange_weak(seen, taken, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return Taken{front ? next : last - 1, false};
    }
  }
}

std::optional<std::int64_t> SplitClaims::claim(std::size_t seat) {
  // The split in force as this seat's own share tells it. Others' shares are only taken from
  // while they are of that same split: a seat that looked at its own share before a post must
  // not take from another's share of the new split, which would leave its own for somebody
  // else; it gets nothing now, and finds its own share dealt when it looks again.
  const std::uint32_t split = splitClaimsSplit(shares_[seat].word.load(std::memory_order_acquire));
  const Taken own = claimFrom(shares_[seat], split, End::front);
  if (own.part || own.later) return own.part;
  for (;;) {
    // The share with the most parts left most likely has its thread missing (asleep, or its
    // processor taken): taken from its back, so that its thread, once there, goes on through
    // its own front, which its caches hold, and the two do not take turns at one end.
    std::size_t most = seat;
    std::int64_t mostLeft = 0;
    for (std::size_t step = 1; step < seats_; ++step) {
      const std::size_t other = (seat + step) % seats_;
      const std::uint64_t seen = shares_[other].word.load(std::memory_order_acquire);
      const std::int32_t ahead = aheadOf(seen, split);
      if (ahead > 0) return std::nullopt;
      const std::int64_t left = ahead == 0 ? splitClaimsEnd(seen) - splitClaimsNext(seen) : 0;
      if (left > mostLeft) {
        most = other;
        mostLeft = left;
      }
    }
    if (mostLeft == 0) return std::nullopt;
    const Taken taken = claimFrom(shares_[most], split, End::back);
    if (taken.part || taken.later) return taken.part;
  }
}

bool SplitClaims::anyLeft() const {
  return std::any_of(shares_.get(), shares_.get() + seats_, [](const Share& share) {
    const std::uint64_t seen = share.word.load(std::memory_order_seq_cst);
    return splitClaimsNext(seen) < splitClaimsEnd(seen);
  });
}

}  // namespace platform::dsp
