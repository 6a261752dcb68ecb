#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/ProductTolerance.hpp"

namespace ml_test {

// A forward lstm of `inputs` inputs and `hidden` units over one sequence: its weights W [4H, I],
// R [4H, H] and bias [4H] (gates in the order input, forget, cell, output), the model that runs
// it as the "lstm" op, and the recurrence written out in double.
struct LstmRecurrence {
  std::int64_t inputs, hidden;
  std::vector<float> w, r, bias;

  // The model over x [frames, 1, inputs] for 1..`mostFrames` frames (`nominalFrames` in its
  // description), its constants stored as `stored`; output y [frames, 1, hidden].
  ModelWriter model(MLMultiArrayDataType stored, std::int64_t nominalFrames, std::int64_t mostFrames) const {
    ModelWriter writer;
    writer.input("x", f32, {nominalFrames, 1, inputs}, {{1, mostFrames}, {1, 1}, {inputs, inputs}})
        .constant("w", stored, {1, 4 * hidden, inputs}, w)
        .constant("r", stored, {1, 4 * hidden, hidden}, r)
        .constant("bias", stored, {1, 4 * hidden}, bias)
        .op("lstm", {"x", "w", "r", "bias"}, {"y", "h", "c"});
    return writer.output("y", f32, {nominalFrames, 1, hidden}, {{1, mostFrames}, {1, 1}, {hidden, hidden}});
  }

  // The frames' outputs h and, for each, the bound of its float32 rounding.
  struct Outputs {
    std::vector<double> h, bound;
  };

  // Gates = W x + R h + bias; c = f c + i g, h = o tanh(c). Each gate's rounding is bounded as a
  // product's (a multiple of the sum of its terms' magnitudes) plus what the error in the
  // previous h brings through R; the bounds follow the gates through sigmoid and tanh by their
  // slopes where they are evaluated, plus a part in 10^6 for each function's own rounding.
  Outputs expected(const std::vector<float>& x, std::int64_t steps) const {
    const auto H = static_cast<std::size_t>(hidden), I = static_cast<std::size_t>(inputs);
    std::vector<double> h(H, 0.0), c(H, 0.0), hError(H, 0.0), cError(H, 0.0), gate(4 * H), gateError(4 * H);
    Outputs out;
    for (std::size_t t = 0; t < static_cast<std::size_t>(steps); ++t) {
      for (std::size_t g = 0; g < 4 * H; ++g) {
        double sum = bias[g], magnitude = std::fabs(sum), carried = 0.0;
        for (std::size_t i = 0; i < I; ++i) {
          const double term = double(w[g * I + i]) * x[t * I + i];
          sum += term;
          magnitude += std::fabs(term);
        }
        for (std::size_t j = 0; j < H; ++j) {
          const double term = double(r[g * H + j]) * h[j];
          sum += term;
          magnitude += std::fabs(term);
          carried += std::fabs(double(r[g * H + j])) * hError[j];
        }
        gate[g] = sum;
        gateError[g] = testing_support::productTolerance(magnitude) + carried;
      }
      for (std::size_t j = 0; j < H; ++j) {
        const double in = sigmoid(gate[j]), forget = sigmoid(gate[H + j]), cell = std::tanh(gate[2 * H + j]),
                     output = sigmoid(gate[3 * H + j]);
        cError[j] = forget * cError[j] + std::fabs(c[j]) * forget * (1 - forget) * gateError[H + j] +
                    std::fabs(cell) * in * (1 - in) * gateError[j] + in * (1 - cell * cell) * gateError[2 * H + j] + 3e-6;
        c[j] = forget * c[j] + in * cell;
        const double squashed = std::tanh(c[j]);
        h[j] = output * squashed;
        hError[j] = std::fabs(squashed) * output * (1 - output) * gateError[3 * H + j] +
                    output * (1 - squashed * squashed) * cError[j] + 2e-6;
        out.h.push_back(h[j]);
        out.bound.push_back(hError[j]);
      }
    }
    return out;
  }

 private:
  static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
};

}  // namespace ml_test
