#pragma once

#include "TovinMacOSBridge/ChangeApplier.hpp"

namespace tovin {

// Stands in for the paste applier until text insertion is built: every insertion fails.
class PlaceholderChangeApplier final : public ChangeApplier {
 public:
  platform::Awaitable<bool> insert(std::string text) override;
};

}  // namespace tovin
