#pragma once

#include <cstdint>
#include <string>

#include "Platform/Runtime/Error.hpp"

namespace platform::ml {

// A system error in the shape the model runtime reports it: a domain naming the component, a
// signed code and a human-readable description (also what()).
class NSError : public platform::Error {
 public:
  NSError(std::string domain, std::int64_t code, const std::string& description);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  std::string localizedDescription() const { return what(); }

 private:
  std::string domain_;
  std::int64_t code_;
};

// Domains and codes of the model runtime's own errors.
namespace mlerror {
inline constexpr const char* domain = "com.tovin.ml";
enum Code : std::int64_t {
  generic = 0,         // anything else
  featureType = 1,     // a feature is missing or of the wrong kind
  io = 3,              // a model folder or file cannot be read or written
  invalidModel = 10,   // the model description or weights are malformed
  invalidShape = 11,   // a shape or stride is not acceptable
  prediction = 12,     // the graph failed while running
  resourceLimit = 13,  // a model or prediction would exceed its memory budget
};
NSError make(Code code, const std::string& description);
}  // namespace mlerror

}  // namespace platform::ml
