#pragma once

#include "Platform/Runtime/Error.hpp"

namespace platform {

// Thrown by a blocking operation whose stop token was requested while it waited or transferred.
// Callers that cancel on purpose catch this one type, whatever component was interrupted.
class CancellationError : public Error {
 public:
  CancellationError() : Error("The operation was cancelled.") {}
};

}  // namespace platform
