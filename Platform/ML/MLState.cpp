/*
 * Gives access to state arrays by name; withMultiArray() runs its callback while the non-recursive
 * mutex_ is held, so the callback must not call withMultiArray() on the same state.
 */
#include "Platform/ML/MLState.hpp"

#include "Platform/ML/NSError.hpp"

namespace platform::ml {

std::set<std::string> MLState::stateNames() const {
  std::set<std::string> names;
  for (const auto& entry : arrays_) names.insert(entry.first);
  return names;
}

void MLState::withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) {
  std::lock_guard lock(mutex_);
  auto found = arrays_.find(name);
  if (found == arrays_.end()) throw mlerror::make(mlerror::featureType, "the model has no state named '" + name + "'");
  body(*found->second);
}

}  // namespace platform::ml
