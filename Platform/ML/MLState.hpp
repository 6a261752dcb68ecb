#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

class MLModel;

// The state tensors of one stateful model's run (e.g. a recurrent or key/value cache), made
// zero-filled by MLModel::makeState(). A prediction with a state reads and updates it in place,
// holding its lock, so predictions sharing one state run one at a time. A prediction that fails
// while running may leave the state partly updated.
class MLState {
 public:
  std::set<std::string> stateNames() const;
  // Calls `body` with the named state array under the state's lock; throws NSError when the
  // model has no such state.
  void withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body);

 private:
  friend class MLModel;
  explicit MLState(std::uint64_t model) : model_(model) {}

  // The identity of the model that made this state: a number no other model in this process
  // ever gets, unlike an address, which a later model may reuse.
  std::uint64_t model_;
  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays_;
  std::vector<MLMultiArray*> ordered_;  // the same arrays in the model's state order
  mutable std::mutex mutex_;
};

}  // namespace platform::ml
