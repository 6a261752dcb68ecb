/*
 * Finds a oneDNN memory object by a linear search of the argument's own list, makes one without a
 * buffer when no description matches, and points it at the caller's data on every request.
 */
#include "Platform/DSP/OneDnnArgumentMemory.hpp"

#include <algorithm>

namespace platform::dsp {

// A limit of 0 is raised to 1, so that a full list has an object for find() to replace.
OneDnnArgumentMemory::OneDnnArgumentMemory(dnnl_engine_t engine, std::size_t perArgument)
    : engine_(engine), perArgument_(std::max<std::size_t>(perArgument, 1)) {}

OneDnnArgumentMemory::~OneDnnArgumentMemory() {
  for (auto& objects : held_) {
    for (auto& held : objects) dnnl_memory_destroy(held.memory);
  }
}

dnnl_memory_t OneDnnArgumentMemory::over(Argument argument, const dnnl_memory_desc_t& description, void* data) {
  dnnl_memory_t memory = find(held_[static_cast<std::size_t>(argument)], description);
  if (!memory) return nullptr;
  return dnnl_memory_set_data_handle(memory, data) == dnnl_success ? memory : nullptr;
}

std::size_t OneDnnArgumentMemory::held(Argument argument) const noexcept {
  return held_[static_cast<std::size_t>(argument)].size();
}

dnnl_memory_t OneDnnArgumentMemory::find(std::vector<Held>& held, const dnnl_memory_desc_t& description) {
  ++uses_;
  for (auto& object : held) {
    if (dnnl_memory_desc_equal(&object.description, &description)) {
      object.lastUse = uses_;
      return object.memory;
    }
  }
  dnnl_memory_t made = nullptr;
  // Made before an old object is destroyed, so a refused description leaves the list as it was.
  if (dnnl_memory_create(&made, &description, engine_, DNNL_MEMORY_NONE) != dnnl_success) return nullptr;
  if (held.size() < perArgument_) {
    held.push_back({description, made, uses_});
    return made;
  }
  // Only this argument's objects are candidates: the call's other arguments keep theirs.
  auto oldest = std::min_element(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.lastUse < b.lastUse; });
  // With a limit of 2 and last uses 5 and 9, use 10 takes over the slot of use 5.
  dnnl_memory_destroy(oldest->memory);
  *oldest = {description, made, uses_};
  return made;
}

}  // namespace platform::dsp
