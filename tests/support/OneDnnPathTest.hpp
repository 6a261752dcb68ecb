#pragma once

#include <gtest/gtest.h>

namespace testing_support {

// The fixture of the tests whose products may run through oneDNN. CTest runs them twice: with
// the kernels oneDNN picks for this processor, and with ONEDNN_MAX_CPU_ISA=AVX2 in the
// environment, which holds oneDNN to its AVX2 kernels (the tests named "avx2.*";
// tests/CMakeLists.txt). In that second run each test first checks that oneDNN really is held
// there, since a run that took the first path again would pass without testing the second; on
// a processor without AVX-512 the first run already took that path, so the test is skipped.
class OneDnnPathTest : public testing::Test {
 protected:
  void SetUp() override;
};

// The same for suites of value-parameterised tests.
template <typename Parameter>
class OneDnnPathTestWithParam : public OneDnnPathTest, public testing::WithParamInterface<Parameter> {};

}  // namespace testing_support
