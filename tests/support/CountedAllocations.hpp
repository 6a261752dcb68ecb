#pragma once

// Every heap allocation of the program is counted, so a benchmark can read how many a stretch
// of code made: this header replaces the program's global operator new and delete. Include it
// in exactly one source file of a program (a benchmark is one), never in a test program, whose
// sanitizers replace these operators themselves.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support {
inline std::atomic<std::uint64_t> heapAllocations{0};
}  // namespace testing_support

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  testing_support::heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
