// How a split's parts are dealt out: each seat claims its own share front to back, then what
// is left of the others', from the back of the share with the most left; every part is claimed
// once, also with many threads claiming at once across a run of splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DSP/SplitClaims.hpp"
#include "tests/support/Watchdog.hpp"

namespace split_claims_tests {

using platform::dsp::SplitClaims;

// Claims for `seat` until nothing is left.
std::vector<std::int64_t> claimAll(SplitClaims& claims, std::size_t seat) {
  std::vector<std::int64_t> parts;
  while (const auto part = claims.claim(seat)) parts.push_back(*part);
  return parts;
}

std::vector<std::int64_t> range(std::int64_t begin, std::int64_t end) {
  std::vector<std::int64_t> parts;
  for (std::int64_t part = begin; part < end; ++part) parts.push_back(part);
  return parts;
}

// Each seat with a share, claiming alone after the seats before it, gets exactly its own share
// first: a run of parts as even as the count allows.
TEST(SplitClaimsTest, EachSeatClaimsItsOwnShareFrontToBackFirst) {
  struct Case {
    std::size_t seats;
    std::int64_t parts, shares;
  };
  for (const Case entry : {Case{4, 4, 4}, Case{4, 16, 4}, Case{4, 18, 4}, Case{4, 3, 3}, Case{3, 7, 2}, Case{8, 129, 8},
                           Case{1, 5, 1}, Case{4, 2, 4}}) {
    SCOPED_TRACE(testing::Message() << entry.seats << " seats, " << entry.parts << " parts in " << entry.shares << " shares");
    SplitClaims claims(entry.seats);
    claims.post(entry.parts, entry.shares);
    for (std::int64_t share = 0; share < entry.shares; ++share) {
      const std::int64_t begin = entry.parts * share / entry.shares, end = entry.parts * (share + 1) / entry.shares;
      std::vector<std::int64_t> own;
      for (std::int64_t i = begin; i < end; ++i) own.push_back(claims.claim(static_cast<std::size_t>(share)).value_or(-1));
      EXPECT_EQ(own, range(begin, end)) << "share " << share;
    }
    EXPECT_FALSE(claims.anyLeft());
    for (std::size_t seat = 0; seat < entry.seats; ++seat) EXPECT_EQ(claims.claim(seat), std::nullopt) << "seat " << seat;
  }
}

// A seat whose share is done, or that has none, takes the last part of the share with the most
// parts left, the first such after it on a tie (going round past the last seat to the first).
TEST(SplitClaimsTest, ASeatWithNothingOfItsOwnTakesTheBackOfTheShareWithTheMostLeft) {
  SplitClaims claims(4);
  claims.post(6, 3);  // shares {0, 1}, {2, 3}, {4, 5}; seat 3 has none
  EXPECT_EQ(claims.claim(3), 1);  // two left in each: share 0, the first after seat 3
  EXPECT_EQ(claims.claim(0), 0);
  EXPECT_EQ(claims.claim(0), 3);  // its own is done; shares 1 and 2 have two each
  EXPECT_EQ(claims.claim(2), 4);
  EXPECT_EQ(claims.claim(1), 2);
  EXPECT_EQ(claims.claim(1), 5);  // share 2's last, though seat 2 comes after seat 1
  EXPECT_FALSE(claims.anyLeft());
  EXPECT_EQ(claims.claim(2), std::nullopt);

  claims.post(9, 3);  // shares {0, 1, 2}, {3, 4, 5}, {6, 7, 8}
  EXPECT_EQ(claims.claim(2), 6);
  EXPECT_EQ(claims.claim(3), 2);  // shares 0 and 1 have three each
  EXPECT_EQ(claims.claim(3), 5);  // share 1, with three, over share 0, with two
  EXPECT_EQ(claimAll(claims, 0), (std::vector<std::int64_t>{0, 1, 4, 8, 3, 7}));
}

// Counts the word cannot hold, and no shares at all, are clamped; an empty split leaves nothing.
TEST(SplitClaimsTest, CountsAreClampedToWhatTheSeatsAndTheWordHold) {
  SplitClaims claims(2);
  claims.post(SplitClaims::mostParts + 10, 5);  // two shares, mostParts parts in all
  const auto half = SplitClaims::mostParts / 2;
  auto all = claimAll(claims, 1);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(SplitClaims::mostParts));
  EXPECT_EQ(std::vector<std::int64_t>(all.begin(), all.begin() + (SplitClaims::mostParts - half)), range(half, SplitClaims::mostParts));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, range(0, SplitClaims::mostParts));

  claims.post(3, 0);  // one share, seat 0's
  EXPECT_EQ(claimAll(claims, 1), (std::vector<std::int64_t>{2, 1, 0}));

  claims.post(0, 2);
  EXPECT_FALSE(claims.anyLeft());
  EXPECT_EQ(claims.claim(0), std::nullopt);
  EXPECT_EQ(SplitClaims(0).seats(), 1u);
}

// A split posted over one whose parts were all claimed deals its own parts afresh, whatever the
// earlier one left in each share.
TEST(SplitClaimsTest, EachPostDealsANewSplit) {
  SplitClaims claims(3);
  claims.post(9, 3);
  EXPECT_TRUE(claims.anyLeft());
  claimAll(claims, 1);
  claims.post(4, 2);
  EXPECT_TRUE(claims.anyLeft());
  EXPECT_EQ(claims.claim(2), 1);  // no share of its own this time
  EXPECT_EQ(claims.claim(1), 2);
  EXPECT_EQ(claimAll(claims, 0), (std::vector<std::int64_t>{0, 3}));
}

// Seats claim at once, split after split, the way the compute threads do: each split is
// posted as soon as the last one's parts are all done, while other seats may still be looking
// through the last one's shares. Each split's parts are all claimed, each once, and each by a
// seat that knows which split it belongs to (the split's number, written before it is posted,
// is read after the claim).
TEST(SplitClaimsConcurrencyTest, EveryPartIsClaimedOnceWhileSeatsClaimAcrossPosts) {
  constexpr std::size_t seats = 4;
  constexpr int splits = 1000;
  constexpr std::int64_t mostParts = 40;
  const testing_support::Watchdog watchdog("claiming " + std::to_string(splits) + " splits");
  SplitClaims claims(seats);
  std::vector<std::atomic<int>> claimed(static_cast<std::size_t>(splits * mostParts));
  std::atomic<int> current{-1};
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> stopping{false};
  const auto record = [&](std::int64_t part) {
    ++claimed[static_cast<std::size_t>(current.load(std::memory_order_relaxed) * mostParts + part)];
    ++done;
  };
  std::vector<std::thread> others;
  for (std::size_t seat = 1; seat < seats; ++seat) {
    others.emplace_back([&, seat] {
      while (!stopping.load()) {
        if (const auto part = claims.claim(seat)) record(*part);
        else std::this_thread::yield();
      }
    });
  }
  for (int split = 0; split < splits; ++split) {
    const std::int64_t parts = 1 + split % mostParts, shares = 1 + split % 5;
    done = 0;
    current.store(split, std::memory_order_relaxed);
    claims.post(parts, shares);
    while (const auto part = claims.claim(0)) record(*part);
    while (done.load() < parts) std::this_thread::yield();
  }
  stopping = true;
  for (auto& thread : others) thread.join();
  for (int split = 0; split < splits; ++split) {
    const std::int64_t parts = 1 + split % mostParts;
    for (std::int64_t part = 0; part < mostParts; ++part) {
      ASSERT_EQ(claimed[static_cast<std::size_t>(split * mostParts + part)].load(), part < parts ? 1 : 0)
          << "part " << part << " of split " << split;
    }
  }
}

}  // namespace split_claims_tests
