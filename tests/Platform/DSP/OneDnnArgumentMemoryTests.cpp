// The memory objects a thread hands to oneDNN's calls (OneDnnArgumentMemory): each argument of
// a call gets an object of its own, over its own data, that stays valid while the call's other
// arguments find or make theirs, and a thread meeting ever new shapes holds a bounded number.
#include <gtest/gtest.h>

#include <oneapi/dnnl/dnnl.h>

#include <vector>

#include "Platform/DSP/OneDnnArgumentMemory.hpp"
#include "tests/support/OneDnnPathTest.hpp"

namespace onednn_argument_memory_tests {

using platform::dsp::OneDnnArgumentMemory;
using Argument = OneDnnArgumentMemory::Argument;

dnnl_memory_desc_t rowMajor(dnnl_dim_t rows, dnnl_dim_t columns) {
  dnnl_memory_desc_t description;
  const dnnl_dims_t dims{rows, columns};
  const dnnl_dims_t strides{columns, 1};
  EXPECT_EQ(dnnl_memory_desc_init_by_strides(&description, 2, dims, dnnl_f32, strides), dnnl_success);
  return description;
}

void* handleOf(dnnl_memory_t memory) {
  void* handle = nullptr;
  EXPECT_EQ(dnnl_memory_get_data_handle(memory, &handle), dnnl_success);
  return handle;
}

class OneDnnArgumentMemoryTest : public testing_support::OneDnnPathTest {
 protected:
  OneDnnArgumentMemoryTest() { EXPECT_EQ(dnnl_engine_create(&engine_, dnnl_cpu, 0), dnnl_success); }
  ~OneDnnArgumentMemoryTest() override { dnnl_engine_destroy(engine_); }

  dnnl_engine_t engine_ = nullptr;
  std::vector<float> source_ = std::vector<float>(64 * 64), destination_ = std::vector<float>(64 * 64);
};

// A product whose source and destination have one description (k = n, as many rows): the two
// must be two objects, or the kernel reads its source from the destination.
TEST_F(OneDnnArgumentMemoryTest, ArgumentsOfOneDescriptionGetObjectsOverTheirOwnData) {
  OneDnnArgumentMemory memory(engine_, 4);
  const auto shape = rowMajor(8, 64);
  for (int call = 0; call < 3; ++call) {
    dnnl_memory_t source = memory.over(Argument::source, shape, source_.data());
    dnnl_memory_t destination = memory.over(Argument::destination, shape, destination_.data());
    ASSERT_NE(source, nullptr);
    ASSERT_NE(destination, nullptr);
    EXPECT_NE(source, destination);
    EXPECT_EQ(handleOf(source), source_.data());
    EXPECT_EQ(handleOf(destination), destination_.data());
  }
  EXPECT_EQ(memory.held(Argument::source), 1u);
  EXPECT_EQ(memory.held(Argument::destination), 1u);
}

// The source's object was the least recently used one when every slot was full: making the
// destination's and the scratchpad's must not destroy it (AddressSanitizer would report the
// read of its handle), nor point it elsewhere.
TEST_F(OneDnnArgumentMemoryTest, FindingOneArgumentsObjectNeverReplacesAnotherArgumentsObject) {
  constexpr std::size_t perArgument = 3;
  OneDnnArgumentMemory memory(engine_, perArgument);
  for (dnnl_dim_t rows = 1; rows <= 3; ++rows) {
    for (const auto argument : {Argument::source, Argument::destination, Argument::scratchpad}) {
      ASSERT_NE(memory.over(argument, rowMajor(rows, 16), source_.data()), nullptr);
    }
  }
  dnnl_memory_t source = memory.over(Argument::source, rowMajor(1, 16), source_.data());
  for (dnnl_dim_t rows = 10; rows < 20; ++rows) {
    ASSERT_NE(memory.over(Argument::destination, rowMajor(rows, 16), destination_.data()), nullptr);
    ASSERT_NE(memory.over(Argument::scratchpad, rowMajor(rows, 17), destination_.data()), nullptr);
    EXPECT_EQ(handleOf(source), source_.data()) << "after a destination of " << rows << " rows";
  }
}

// More shapes than an argument keeps: the count stays at the bound, and a shape in steady use
// keeps its object while the others come and go.
TEST_F(OneDnnArgumentMemoryTest, AnArgumentKeepsAtMostItsBoundAndKeepsTheShapeInSteadyUse) {
  constexpr std::size_t perArgument = 4;
  OneDnnArgumentMemory memory(engine_, perArgument);
  dnnl_memory_t steady = memory.over(Argument::source, rowMajor(1, 8), source_.data());
  for (dnnl_dim_t rows = 3; rows < 40; ++rows) {
    ASSERT_EQ(memory.over(Argument::source, rowMajor(1, 8), source_.data()), steady) << "at " << rows << " rows";
    ASSERT_NE(memory.over(Argument::source, rowMajor(rows, 8), source_.data()), nullptr);
    EXPECT_LE(memory.held(Argument::source), perArgument);
  }
  EXPECT_EQ(memory.held(Argument::source), perArgument);
  EXPECT_EQ(memory.held(Argument::destination), 0u);
}

TEST_F(OneDnnArgumentMemoryTest, ADescriptionOneDnnRefusesGivesNoObject) {
  OneDnnArgumentMemory memory(engine_, 2);
  dnnl_memory_desc_t unlaidOut;
  const dnnl_dims_t dims{4, 4};
  ASSERT_EQ(dnnl_memory_desc_init_by_tag(&unlaidOut, 2, dims, dnnl_f32, dnnl_format_tag_any), dnnl_success);
  EXPECT_EQ(memory.over(Argument::source, unlaidOut, source_.data()), nullptr);
  EXPECT_EQ(memory.held(Argument::source), 0u);
}

}  // namespace onednn_argument_memory_tests
