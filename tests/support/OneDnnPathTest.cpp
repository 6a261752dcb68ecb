#include "tests/support/OneDnnPathTest.hpp"

#include <oneapi/dnnl/dnnl.h>

#include <strings.h>

#include <cstdlib>

namespace testing_support {

namespace {

// oneDNN reads the variable once, when its first kernel is made; it takes the name in either case.
bool heldToAvx2() {
  const char* isa = std::getenv("ONEDNN_MAX_CPU_ISA");
  return isa && ::strcasecmp(isa, "AVX2") == 0;
}

}  // namespace

void OneDnnPathTest::SetUp() {
  if (!heldToAvx2()) return;
  if (!__builtin_cpu_supports("avx512f")) {
    GTEST_SKIP() << "this processor has no AVX-512: the first run already took oneDNN's AVX2 path";
  }
  // The instruction sets are bit masks, each holding the sets below it.
  const auto effective = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  const auto avx2 = static_cast<unsigned>(dnnl_cpu_isa_avx2);
  ASSERT_EQ(effective & ~avx2, 0u) << "ONEDNN_MAX_CPU_ISA=AVX2, yet oneDNN runs with the instruction sets 0x" << std::hex
                                   << effective << " (AVX2 is 0x" << avx2 << ")";
}

}  // namespace testing_support
