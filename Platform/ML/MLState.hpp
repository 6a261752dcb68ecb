#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

class MLModel;

// The state tensors of one stateful model's run (e.g. a recurrent or key/value cache), made
// zero-filled by MLModel::makeState(). A prediction with a state reads and updates it whole,
// holding its lock, so predictions sharing one state run one at a time.
class MLState {
 public:
  std::set<std::string> stateNames() const;
  // Calls `body` with the named state array under the state's lock; throws NSError when the
  // model has no such state.
  void withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body);

 private:
  friend class MLModel;
  explicit MLState(const void* model) : model_(model) {}

  const void* model_;  // the model that made this state; identity only
  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays_;
  mutable std::mutex mutex_;
};

}  // namespace platform::ml
