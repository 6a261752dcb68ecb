#pragma once

// OpenMP's own header comes with the compiler's OpenMP support, which the build does not turn
// on: only these two calls of the library oneDNN brings are needed.
extern "C" void omp_set_num_threads(int threads);
extern "C" int omp_get_max_threads();

namespace platform::dsp {

// oneDNN runs on OpenMP and would start a team of as many threads as there are processors on
// first use; its threads spin between calls and would stand beside the compute threads
// (ComputeThreads), which already split every large product. Held at one thread, oneDNN runs
// each call's body directly on the calling thread. The setting is OpenMP's, per thread, and a
// kernel records the count it is made with: every packing, making and running of a oneDNN
// kernel happens inside one of these, which gives the thread its own setting back afterwards
// (it may be an application's thread with OpenMP work of its own).
class OneDnnSingleThread {
 public:
  OneDnnSingleThread() : earlier_(omp_get_max_threads()) {
    if (earlier_ != 1) omp_set_num_threads(1);
  }
  ~OneDnnSingleThread() {
    if (earlier_ != 1) omp_set_num_threads(earlier_);
  }
  OneDnnSingleThread(const OneDnnSingleThread&) = delete;
  OneDnnSingleThread& operator=(const OneDnnSingleThread&) = delete;

 private:
  int earlier_;
};

}  // namespace platform::dsp
