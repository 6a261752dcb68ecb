#pragma once

#include <string>

#include "Platform/Runtime/Coroutines.hpp"

namespace tovin {

// Inserts text into the focused field of the front application.
class ChangeApplier {
 public:
  virtual ~ChangeApplier() = default;

  // Runs on the main loop; true when the text (with every embedded command) was inserted.
  virtual platform::Awaitable<bool> insert(std::string text) = 0;
};

}  // namespace tovin
