#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// k-means over unit-length rows, the fallback when VBx finds a speaker count outside the
// host's bounds. Pure functions of their inputs and the generator each call makes.
struct KMeansClustering {
  // A 64-bit linear congruential generator (Knuth's MMIX constants): deterministic for a seed.
  // Not the text-to-speech generator.
  struct SeededRNG {
    std::uint64_t state;

    explicit SeededRNG(std::uint64_t seed) : state(seed) {}
    // state = state * 6364136223846793005 + 1442695040888963407 (mod 2^64); the new state.
    std::uint64_t next() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state;
    }
    // Uniform in 0 ..< bound (bound >= 1), by multiply-and-shift with rejection.
    std::uint64_t nextBelow(std::uint64_t bound);
    // Forward Fisher-Yates.
    void shuffle(std::vector<std::size_t>& values);
  };

  struct Result {
    std::vector<std::int64_t> clusters;          // one per row
    std::vector<std::vector<double>> centroids;  // k rows (the input rows when k >= n)
  };

  static const AppLogger& logger();  // category "KMeansClustering"

  // Rows normalised to unit length (rows of length up to 1e-10 stay as they are), centroids
  // drawn by a shuffle, then at most `maxIterations` rounds of assignment and update, stopping
  // once the assignment repeats. An empty cluster takes a random row. No seed: 8 bytes from the
  // system's random source.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                     std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);

  // 64 random bits from the system.
  static std::uint64_t systemSeed();
};

}  // namespace tessaro
