#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

// Base of every typed error in the system. Each component defines its own error type with an
// `enum class` of cases and a fixed description per case (plus an optional detail), so callers
// can catch `platform::Error` and print `what()` whatever the component.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The common shape of a component error: a case, its fixed description, an optional detail.
// Components derive from it (`class BrokerError : public CaseError<BrokerErrorCase>`) or use it
// directly through an alias.
template <typename Case>
class CaseError : public Error {
 public:
  CaseError(Case kind, const std::string& description) : Error(description), kind_(kind) {}
  Case kind() const noexcept { return kind_; }

 private:
  Case kind_;
};

// The text of any caught exception for a log line: what() of a standard exception, a fixed
// text for anything else.
inline std::string describeException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace platform
