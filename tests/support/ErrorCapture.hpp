#pragma once

#include <functional>
#include <optional>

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

}  // namespace testing_support
