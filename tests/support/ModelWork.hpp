#pragma once

#include <cstdint>
#include <string>

#include "Platform/ML/ModelWriter.hpp"

namespace testing_support {

// Matrix work sized like a real network, for scripted models whose own arithmetic is a few
// element-wise ops: with it, a benchmark that sets a pipeline against its bare predictions
// weighs the pipeline's cost against model work of a realistic size, not against nearly none.
//
// The work is a stack of `layers` products of a [rows, width] block with [width, width]
// weights (uniform random, fixed seed), each result clipped to [-1, 1] so values stay bounded:
// 2 x rows x width x width x layers floating-point operations per prediction. The clip costs
// next to nothing beside a product (a scalar tanh there took as long as the products, doubling
// the model's time beyond its work). At most four weight matrices are stored and taken in
// turn, so a model file stays small whatever the depth (the real network reads more distinct
// weights: this work is, if anything, kinder to the caches). Its first block depends on the
// model's input, so no step of it can be computed once ahead; its sum times zero is added to
// one value of the model, which leaves every output as it was (a bounded sum times zero is
// zero).
struct ModelWork {
  std::int64_t rows = 0;    // positions one prediction covers (frames, tokens)
  std::int64_t width = 0;   // the network's width
  std::int64_t layers = 0;  // none: no work is added
  // The input's first dimension counts the windows one prediction covers (a batched model):
  // the stack then runs once per window, and flops() is the work of one window.
  bool batched = false;

  bool none() const { return rows < 1 || width < 1 || layers < 1; }
  double flops() const { return none() ? 0.0 : 2.0 * static_cast<double>(rows * width) * static_cast<double>(width * layers); }
};

// A builder writes the model's own value of output `output` under beforeWork(work, output) and
// then calls addModelWork, which adds the work (fed by the input `input`) and makes `output`
// from that value with the work's zero added. Without work both leave the model as it was:
// beforeWork is `output` itself and addModelWork adds nothing. Tensor names start with "work_".
std::string beforeWork(const ModelWork& work, const std::string& output);
void addModelWork(platform::ml::ModelWriter& writer, const ModelWork& work, const std::string& input,
                  const std::string& output);

}  // namespace testing_support
