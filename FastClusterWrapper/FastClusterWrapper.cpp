/*
 * Guards the C entry point of the clustering routine. Arguments are checked first, then the work
 * runs inside one try block whose handlers turn exceptions into status codes, because an exception
 * leaving a noexcept function would end the process.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <climits>
#include <new>
#include <stdexcept>

#include "FastClusterWrapper/fastcluster_internal.hpp"

extern "C" fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, std::size_t n,
                                                                           std::size_t dim, double* out,
                                                                           std::size_t outCount) noexcept {
  if (data == nullptr || out == nullptr) return FASTCLUSTER_WRAPPER_INVALID_ARGUMENT;
  if (n == 0) return FASTCLUSTER_WRAPPER_SUCCESS;
  if (dim == 0) return FASTCLUSTER_WRAPPER_INVALID_ARGUMENT;
  if (n > static_cast<std::size_t>(INT_MAX) || dim > static_cast<std::size_t>(INT_MAX)) {
    return FASTCLUSTER_WRAPPER_SIZE_OVERFLOW;
  }
  // A single point needs no rows, so this return comes before the output check and outCount may be
  // 0.
  if (n == 1) return FASTCLUSTER_WRAPPER_SUCCESS;
  // Dividing outCount avoids overflow in 4 * (n - 1): for n = 3, 7 / 4 = 1 is refused and 8 / 4 =
  // 2 passes.
  if (outCount / 4 < n - 1) return FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL;
  // Every working structure lives in this scope, so it is released on every path out.
  try {
    fastcluster_internal::centroid_linkage(data, static_cast<int>(n), static_cast<int>(dim), out);
    return FASTCLUSTER_WRAPPER_SUCCESS;
  } catch (const std::bad_alloc&) {
    return FASTCLUSTER_WRAPPER_ALLOCATION_FAILED;
  } catch (const std::length_error&) {
    return FASTCLUSTER_WRAPPER_ALLOCATION_FAILED;
  } catch (const std::exception&) {
    return FASTCLUSTER_WRAPPER_COMPUTATION_FAILED;
  } catch (...) {
    return FASTCLUSTER_WRAPPER_UNKNOWN_ERROR;
  }
}
