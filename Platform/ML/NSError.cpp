/*
 * Builds the model runtime's errors: the description goes to the platform::Error base, and
 * mlerror::make() supplies the shared domain.
 */
#include "Platform/ML/NSError.hpp"

#include <utility>

namespace platform::ml {

NSError::NSError(std::string domain, std::int64_t code, const std::string& description)
    : platform::Error(description), domain_(std::move(domain)), code_(code) {}

NSError mlerror::make(Code code, const std::string& description) {
  return NSError(domain, code, description);
}

}  // namespace platform::ml
