#pragma once

#include <oneapi/dnnl/dnnl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::dsp {

// The oneDNN memory objects a thread hands to its primitive calls, kept from call to call and
// pointed at each call's data, so that a steady run of calls creates none. oneDNN takes each
// argument of a call as a memory object: its description (shape, layout) and a data handle.
//
// Objects are kept apart per argument: two arguments of one call never share an object (a
// source and a destination of the same description need two handles at once), and finding or
// making the object of one argument never replaces the object another argument of the same call
// already holds. Each argument keeps at most `perArgument` objects; past that the one least
// recently used is destroyed, so a thread that meets ever new shapes holds a bounded number.
//
// An object handed out for an argument stays valid, and over the data it was given, until the
// next request for the same argument on this instance. One instance per thread; not shared.
class OneDnnArgumentMemory {
 public:
  enum class Argument : std::size_t { source, destination, scratchpad };
  static constexpr std::size_t argumentCount = 3;

  OneDnnArgumentMemory(dnnl_engine_t engine, std::size_t perArgument);
  ~OneDnnArgumentMemory();
  OneDnnArgumentMemory(const OneDnnArgumentMemory&) = delete;
  OneDnnArgumentMemory& operator=(const OneDnnArgumentMemory&) = delete;

  // A memory object of `description` over `data` for `argument`, or null when oneDNN refuses
  // the description.
  dnnl_memory_t over(Argument argument, const dnnl_memory_desc_t& description, void* data);

  // The objects held for `argument`: at most `perArgument`.
  std::size_t held(Argument argument) const noexcept;

 private:
  struct Held {
    dnnl_memory_desc_t description;
    dnnl_memory_t memory;
    std::uint64_t lastUse;
  };

  dnnl_memory_t find(std::vector<Held>& held, const dnnl_memory_desc_t& description);

  dnnl_engine_t engine_;
  std::size_t perArgument_;
  std::uint64_t uses_ = 0;
  std::array<std::vector<Held>, argumentCount> held_;
};

}  // namespace platform::dsp
