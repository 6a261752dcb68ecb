#pragma once

#include <cstddef>
#include <cstdint>

// Centroid-linkage clustering of vectors behind a flat, exception-free C interface: plain
// pointers and sizes in, a status code out, every buffer owned by the caller. The routine
// keeps no n x n distance matrix: its working memory is O(n * dim) for the centroids of the
// clusters it creates plus O(n) for candidates, keys, the heap and the active list, all freed
// before it returns.

enum fastcluster_wrapper_status : std::uint32_t {
  FASTCLUSTER_WRAPPER_SUCCESS = 0,            // also for n = 0 and n = 1 (nothing written)
  FASTCLUSTER_WRAPPER_INVALID_ARGUMENT = 1,   // null data or out, or dim = 0 while n > 0
  FASTCLUSTER_WRAPPER_SIZE_OVERFLOW = 2,      // n or dim above 2147483647
  FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL = 3,   // outCount below 4 * (n - 1)
  FASTCLUSTER_WRAPPER_ALLOCATION_FAILED = 4,  // working memory could not be had
  FASTCLUSTER_WRAPPER_COMPUTATION_FAILED = 5, // a distance came out NaN, or another standard exception
  FASTCLUSTER_WRAPPER_UNKNOWN_ERROR = 255,    // anything else
};

// Builds the complete centroid-linkage tree over the Euclidean distance of `n` points of `dim`
// doubles (row-major at `data`) and writes it to `out` as SciPy's linkage matrix: n - 1 rows of
// (smaller id, larger id, distance, size) in merge order, the cluster made by row i having id
// n + i. With centroid linkage a later merge may be closer than an earlier one; rows are not
// sorted. On any status but success the contents of `out` are unspecified.
extern "C" fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, std::size_t n,
                                                                           std::size_t dim, double* out,
                                                                           std::size_t outCount) noexcept;
