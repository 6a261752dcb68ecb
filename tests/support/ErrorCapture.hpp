#pragma once

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The error of type `Error` that `action` throws, or none when it returns normally (any other
// exception passes through and fails the test).
template <typename Error>
std::optional<Error> errorThrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// The text of the error of type `Error` that `action` throws, or "(no error)" when it returns
// normally, so a table of refusals reads as expected texts.
template <typename Error>
std::string errorTextOf(const std::function<void()>& action) {
  const auto error = errorThrownBy<Error>(action);
  return error ? std::string(error->what()) : std::string("(no error)");
}

}  // namespace testing_support
