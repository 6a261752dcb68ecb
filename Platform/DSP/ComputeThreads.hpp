#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace platform::dsp {

// The threads that matrix products and the row loops around them share: one setting for both,
// so a model's element-wise and row-wise work (softmax, normalisation, activations, layout
// copies) spreads over as many processors as its products do, and one pool serves both.
//
// Products through Platform/DSP's gemm are cut into blocks, one per thread, each run by
// single-threaded BLAS; BLAS's own worker threads are kept at one (they would busy-wait between
// calls, taking processors from the row loops, and fight with each other on a loaded machine).
//
// A prediction is dozens of splits with little work between them, and a processor that has
// idled for tens of milliseconds takes long to wake (longer in a virtual machine): a worker
// that blocked between splits would pay that wake-up on every split of the first prediction
// after a pause. So while a `Ready` scope is open (the runtime opens one per prediction) the
// workers spin between splits (with a pause instruction, giving the processor up now and then,
// no lock), and opening the scope wakes sleeping workers at once, so that their wake-up
// overlaps the prediction's first work. A worker that sees no split for spinLimit() blocks even
// inside a scope, so a long single-threaded stretch, or more threads than processors, does not
// burn processors. Outside every scope the workers block on a condition variable between
// splits: nothing spins while the process is idle. They are joined when the count changes and
// when the process ends.
//
// The count defaults to BLAS's (OPENBLAS_NUM_THREADS, else the processors), so a process that
// pins BLAS to one thread gets no pool thread at all. Code that calls cblas directly runs on
// one thread once the count has been read.
class ComputeThreads {
 public:
  // The thread count in force, at least 1.
  static std::size_t count();
  // Sets the count to `threads` (0 counts as 1). Waits for a split already running to finish
  // before it replaces the pool.
  static void setCount(std::size_t threads);

  // Calls body(begin, end) over contiguous parts of [0, total) that together cover it once,
  // each part at least `grain` long, on up to count() threads with
  // the caller's among them; returns when every part is done. Runs body(0, total) on the
  // caller alone when the total is under two grains, when the count is 1, and when another
  // split is running (from another thread, or a split inside a part). A body must not throw.
  // The parts are dealt out among the threads in shares, the caller's first, and each thread
  // runs its own share before helping with the others': so while all are ready, a thread runs
  // the same parts on every split of the same size, and the data they read stays in the caches
  // of its processor from one call to the next.
  template <typename Body>
  static void split(std::int64_t total, std::int64_t grain, Body&& body) {
    splitInPieces(total, grain, 1, std::forward<Body>(body));
  }

  // As split, on as many threads, but with each thread's share cut into up to `piecesPerThread`
  // parts (of at least one each), claimed one at a time: a thread that starts late (woken from
  // sleep after a pause) or loses its processor for a while leaves the rest of its share to the
  // others, rather than all of them waiting for it. For work whose parts cost nothing to set
  // up, wherever they run.
  template <typename Body>
  static void splitInPieces(std::int64_t total, std::int64_t grain, std::int64_t piecesPerThread, Body&& body) {
    using Callable = std::remove_reference_t<Body>;
    splitErased(total, grain, piecesPerThread, const_cast<void*>(static_cast<const void*>(&body)),
                [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<Callable*>(context))(begin, end); });
  }

  // A part of a split with its body type erased.
  using Part = void (*)(void* context, std::int64_t begin, std::int64_t end);

  // Keeps the workers ready for splits while it lives: one per prediction. Scopes nest and may
  // be open on several threads at once; the workers go back to sleeping when the last one
  // closes. Costs nothing when the count is 1.
  class Ready {
   public:
    Ready();
    ~Ready();
    Ready(const Ready&) = delete;
    Ready& operator=(const Ready&) = delete;

   private:
    bool counted_;  // whether this scope was counted (the count may change while it is open)
  };

  // How long a worker inside a Ready scope, and a caller waiting for the parts others run,
  // spin without news before they block. Tests set 0 (block at once) or a very long time
  // (spin until the scope closes) to make the workers' state predictable.
  static std::chrono::nanoseconds spinLimit();
  static void setSpinLimit(std::chrono::nanoseconds limit);
  // The workers blocked on their condition variable right now (the others are spinning or
  // running a part): for tests and diagnostics.
  static std::size_t sleepingWorkers();

 private:
  static void splitErased(std::int64_t total, std::int64_t grain, std::int64_t piecesPerThread, void* context, Part part);
};

}  // namespace platform::dsp
