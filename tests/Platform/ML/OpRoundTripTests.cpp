// Every op through the whole path: writer -> compiled folder -> load -> predict, against
// results worked out by hand (closed forms noted where a value is not obvious).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/ML/OpRegistry.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace op_round_trip_tests {

using namespace ml_test;
using nlohmann::json;

namespace {

// A tensor written out in full: the values are in row-major order, as many as the product of the
// shape.
struct Operand {
  Shape shape;
  std::vector<float> values;
};

// A single op with its inputs and all its expected results. The name only labels failures, while
// the kind selects the op and counts toward the coverage check.
struct OpCase {
  std::string name;
  std::string kind;
  std::vector<Operand> inputs;
  // Left as {} when the defaults are wanted; the resulting null is turned into an empty object
  // before it reaches the writer.
  json attributes;
  // The number of entries also decides how many output names the op receives, so an op with
  // several results, such as lstm, must list them all.
  std::vector<Operand> outputs;
};

const float inf = std::numeric_limits<float>::infinity();
// Serves as an input only. An expected NaN could not be matched, because expectValues compares by
// difference and a difference with NaN is never within the tolerance.
const float nan = std::numeric_limits<float>::quiet_NaN();
// Used where the curves are flat, sin at pi / 2 and cos at pi, so the rounding of pi to float does
// not show in the results.
const float pi = 3.14159265358979f;

// Shapes and indices: a -1 in reshape takes what is left, 6 values / 3 = 2. Slicing an axis of 4
// from 1 to -1 ends before index 3 and keeps indices 1 and 2. Gather and scatter count negative
// indices from the end, so -3 on an axis of 3 is row 0. In expand, -1 keeps the input's size on
// that axis, lining up from the right: {2, 1} against {2, -1, 3} gives {2, 2, 3}. Pads come as a
// [before, after] pair per axis, so {1, 0, 0, 2} adds one row on top and two columns on the right.
std::vector<OpCase> opCases() {
  // Numeric rules: softmax of two logits of 1000 must give 0.5 each although exp(1000) overflows a
  // float, so the logits have to be shifted first. Averaging the padded window [pad 1 3] divides
  // by 2 and gives 2, or by 3 and gives 4/3 when padding counts. Pooling with kernel 2 and no
  // stride steps by 2, so the fifth value has no full window and is dropped. Dequantize computes
  // (q - zero_point) * scale, so 4 with zero point 1 and scale 2 becomes 6. The four lstm weight
  // rows are the input, forget, cell and output gates, in that order.
  return {
      {"add broadcasts a row", "add", {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{3}, {10, 20, 30}}}, {}, {{{2, 3}, {11, 22, 33, 14, 25, 36}}}},
      {"sub broadcasts both ways", "sub", {{{2, 1}, {1, 2}}, {{1, 3}, {1, 2, 3}}}, {}, {{{2, 3}, {0, -1, -2, 1, 0, -1}}}},
      {"mul by a scalar", "mul", {{{3}, {1, 2, 3}}, {{1}, {2}}}, {}, {{{3}, {2, 4, 6}}}},
      {"div", "div", {{{2}, {1, 9}}, {{2}, {4, 3}}}, {}, {{{2}, {0.25f, 3}}}},
      {"pow", "pow", {{{2}, {2, 3}}, {{2}, {3, 2}}}, {}, {{{2}, {8, 9}}}},
      {"maximum", "maximum", {{{3}, {1, 5, 3}}, {{3}, {4, 2, 3}}}, {}, {{{3}, {4, 5, 3}}}},
      {"minimum", "minimum", {{{3}, {1, 5, 3}}, {{3}, {4, 2, 3}}}, {}, {{{3}, {1, 2, 3}}}},
      {"identity", "identity", {{{2}, {-1, 7}}}, {}, {{{2}, {-1, 7}}}},
      {"neg", "neg", {{{2}, {-1, 7}}}, {}, {{{2}, {1, -7}}}},
      {"abs", "abs", {{{2}, {-3, 2}}}, {}, {{{2}, {3, 2}}}},
      {"relu", "relu", {{{3}, {-1, 0, 2}}}, {}, {{{3}, {0, 0, 2}}}},
      // sigmoid(ln 3) = 3/4; tanh(ln 2) = (2 - 1/2) / (2 + 1/2) = 0.6
      {"sigmoid", "sigmoid", {{{2}, {0, std::log(3.0f)}}}, {}, {{{2}, {0.5f, 0.75f}}}},
      {"tanh", "tanh", {{{2}, {0, std::log(2.0f)}}}, {}, {{{2}, {0, 0.6f}}}},
      {"exp", "exp", {{{2}, {0, std::log(2.0f)}}}, {}, {{{2}, {1, 2}}}},
      {"log", "log", {{{2}, {1, std::exp(2.0f)}}}, {}, {{{2}, {0, 2}}}},
      {"sqrt", "sqrt", {{{2}, {4, 9}}}, {}, {{{2}, {2, 3}}}},
      // silu(ln 3) = ln 3 x 3/4; gelu(1) = (1 + erf(1/sqrt 2)) / 2
      {"silu", "silu", {{{1}, {std::log(3.0f)}}}, {}, {{{1}, {0.8239592f}}}},
      {"gelu", "gelu", {{{2}, {0, 1}}}, {}, {{{2}, {0, 0.8413447f}}}},
      {"clip", "clip", {{{3}, {-2, 0.5f, 3}}}, {{"min", -1}, {"max", 1}}, {{{3}, {-1, 0.5f, 1}}}},
      {"cast to float16 rounds", "cast", {{{2}, {1.0001f, 65520}}}, {{"dtype", "float16"}}, {{{2}, {1, inf}}}},
      {"cast to int32 truncates", "cast", {{{2}, {2.7f, -2.7f}}}, {{"dtype", "int32"}}, {{{2}, {2, -2}}}},
      {"reshape infers a dimension", "reshape", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"shape", {3, -1}}}, {{{3, 2}, {1, 2, 3, 4, 5, 6}}}},
      {"transpose", "transpose", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"perm", {1, 0}}}, {{{3, 2}, {1, 4, 2, 5, 3, 6}}}},
      {"transpose rank 3", "transpose", {{{2, 1, 2}, {1, 2, 3, 4}}}, {{"perm", {2, 0, 1}}}, {{{2, 2, 1}, {1, 3, 2, 4}}}},
      {"slice from the end", "slice", {{{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}}, {{"axis", 1}, {"start", 1}, {"end", -1}}, {{{2, 2}, {2, 3, 6, 7}}}},
      {"slice with a step", "slice", {{{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}}, {{"axis", -1}, {"step", 2}}, {{{2, 2}, {1, 3, 5, 7}}}},
      {"concat rows", "concat", {{{1, 2}, {1, 2}}, {{2, 2}, {3, 4, 5, 6}}}, {{"axis", 0}}, {{{3, 2}, {1, 2, 3, 4, 5, 6}}}},
      {"concat columns", "concat", {{{2, 1}, {1, 2}}, {{2, 2}, {3, 4, 5, 6}}}, {{"axis", 1}}, {{{2, 3}, {1, 3, 4, 2, 5, 6}}}},
      {"gather rows with a negative index", "gather", {{{3, 2}, {1, 2, 3, 4, 5, 6}}, {{2}, {2, -3}}}, {{"axis", 0}}, {{{2, 2}, {5, 6, 1, 2}}}},
      {"gather columns", "gather", {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{1}, {1}}}, {{"axis", 1}}, {{{2, 1}, {2, 5}}}},
      {"reduce_sum last axis", "reduce_sum", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {1}}}, {{{2}, {6, 15}}}},
      {"reduce_sum keepdims", "reduce_sum", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {-1}}, {"keepdims", true}}, {{{2, 1}, {6, 15}}}},
      {"reduce_sum everything", "reduce_sum", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {0, 1}}}, {{{1}, {21}}}},
      {"reduce_mean", "reduce_mean", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {0}}}, {{{3}, {2.5f, 3.5f, 4.5f}}}},
      {"reduce_max", "reduce_max", {{{2, 3}, {1, 3, 2, 6, 4, 5}}}, {}, {{{2}, {3, 6}}}},
      // exp of the logits is 1, 2, 5 (sum 8)
      {"softmax", "softmax", {{{1, 3}, {0, std::log(2.0f), std::log(5.0f)}}}, {}, {{{1, 3}, {0.125f, 0.25f, 0.625f}}}},
      {"log_softmax", "log_softmax", {{{1, 3}, {0, std::log(2.0f), std::log(5.0f)}}}, {},
       {{{1, 3}, {-2.0794415f, -1.3862944f, -0.4700036f}}}},
      {"softmax of huge logits", "softmax", {{{2}, {1000, 1000}}}, {{"axis", 0}}, {{{2}, {0.5f, 0.5f}}}},
      {"argmax keeps the first maximum", "argmax", {{{2, 3}, {1, 5, 5, 7, 0, 2}}}, {}, {{{2}, {1, 0}}}},
      {"matmul", "matmul", {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{3, 2}, {1, 0, 0, 1, 1, 1}}}, {}, {{{2, 2}, {4, 5, 10, 11}}}},
      {"matmul with bias and transposed weight", "matmul",
       {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{2, 3}, {1, 0, 1, 0, 1, 1}}, {{2}, {0.5f, -1}}}, {{"transpose_b", true}},
       {{{2, 2}, {4.5f, 4, 10.5f, 10}}}},
      {"matmul batched", "matmul", {{{2, 1, 2}, {1, 2, 3, 4}}, {{2, 2, 1}, {1, 1, 2, 0}}}, {}, {{{2, 1, 1}, {3, 6}}}},
      {"matmul transposed input", "matmul", {{{2, 1}, {1, 2}}, {{2, 2}, {1, 2, 3, 4}}}, {{"transpose_a", true}}, {{{1, 2}, {7, 10}}}},
      // out[t] = x[t] - x[t + 2]
      {"conv1d", "conv1d", {{{1, 1, 5}, {1, 2, 3, 4, 5}}, {{1, 1, 3}, {1, 0, -1}}}, {}, {{{1, 1, 3}, {-2, -2, -2}}}},
      {"conv1d padded", "conv1d", {{{1, 1, 5}, {1, 2, 3, 4, 5}}, {{1, 1, 3}, {1, 0, -1}}}, {{"padding", {1, 1}}},
       {{{1, 1, 5}, {-2, -2, -2, -2, 4}}}},
      // x0[0] + x0[2] + x1[2] + bias = 1 + 3 + 30 + 1
      {"conv1d dilated strided with bias", "conv1d",
       {{{1, 2, 4}, {1, 2, 3, 4, 10, 20, 30, 40}}, {{1, 2, 2}, {1, 1, 0, 1}}, {{1}, {1}}}, {{"dilation", 2}, {"stride", 2}},
       {{{1, 1, 1}, {35}}}},
      {"conv1d grouped", "conv1d", {{{1, 2, 3}, {1, 2, 3, 4, 5, 6}}, {{2, 1, 1}, {2, 3}}}, {{"groups", 2}},
       {{{1, 2, 3}, {2, 4, 6, 12, 15, 18}}}},
      // gates: i = 0, f = ln 3, g = 1, o = ln 3; c' = 3/4 x 1/2 + 1/2 tanh 1; h' = 3/4 tanh c'
      {"lstm_cell", "lstm_cell",
       {{{1, 1}, {1}}, {{1, 1}, {1}}, {{1, 1}, {0.5f}}, {{4, 1}, {0, std::log(3.0f), 0.5f, 0}},
        {{4, 1}, {0, 0, 0.5f, std::log(3.0f)}}, {{4}, {0, 0, 0, 0}}},
       {}, {{{1, 1}, {0.4789460f}}, {{1, 1}, {0.7557971f}}}},
      // mean 2.5, variance 1.25: (x - 2.5) / sqrt(1.25)
      {"layer_norm", "layer_norm", {{{1, 4}, {1, 2, 3, 4}}}, {{"epsilon", 0}},
       {{{1, 4}, {-1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f}}}},
      {"layer_norm with scale and offset", "layer_norm", {{{1, 4}, {1, 2, 3, 4}}, {{4}, {1, 1, 2, 2}}, {{4}, {0, 0, 0, 1}}},
       {{"epsilon", 0}}, {{{1, 4}, {-1.3416408f, -0.4472136f, 0.8944272f, 3.6832816f}}}},
      {"equal broadcasts", "equal", {{{3}, {1, 2, 3}}, {{1}, {2}}}, {}, {{{3}, {0, 1, 0}}}},
      {"less", "less", {{{3}, {1, 2, 3}}, {{3}, {2, 2, 2}}}, {}, {{{3}, {1, 0, 0}}}},
      {"greater", "greater", {{{2, 2}, {1, 5, 3, 0}}, {{2}, {2, 2}}}, {}, {{{2, 2}, {0, 1, 1, 0}}}},
      {"where broadcasts all three", "where", {{{2, 1}, {1, 0}}, {{1, 3}, {1, 2, 3}}, {{1}, {-1}}}, {},
       {{{2, 3}, {1, 2, 3, -1, -1, -1}}}},
      {"isnan", "isnan", {{{3}, {0, nan, inf}}}, {}, {{{3}, {0, 1, 0}}}},
      {"sin", "sin", {{{2}, {0, pi / 2}}}, {}, {{{2}, {0, 1}}}},
      {"cos", "cos", {{{2}, {0, pi}}}, {}, {{{2}, {1, -1}}}},
      {"rsqrt", "rsqrt", {{{2}, {4, 0.25f}}}, {}, {{{2}, {0.5f, 2}}}},
      {"erf", "erf", {{{2}, {0, 1}}}, {}, {{{2}, {0, 0.8427008f}}}},
      // elu(ln 1/2) = alpha (1/2 - 1)
      {"elu", "elu", {{{3}, {std::log(0.5f), 0, 3}}}, {{"alpha", 2}}, {{{3}, {-1, 0, 3}}}},
      {"leaky_relu", "leaky_relu", {{{2}, {-2, 3}}}, {{"alpha", 0.1}}, {{{2}, {-0.2f, 3}}}},
      // softplus(0) = ln 2, softplus(ln 3) = ln 4; a large input is itself
      {"softplus", "softplus", {{{3}, {0, std::log(3.0f), 100}}}, {}, {{{3}, {0.6931472f, 1.3862944f, 100}}}},
      {"softplus with beta", "softplus", {{{1}, {std::log(3.0f) / 2}}}, {{"beta", 2}}, {{{1}, {0.6931472f}}}},
      {"slice_update at a runtime offset", "slice_update",
       {{{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}, {{2, 2}, {10, 20, 30, 40}}, {{1}, {1}}}, {{"axis", 1}},
       {{{2, 4}, {1, 10, 20, 4, 5, 30, 40, 8}}}},
      {"scatter rows with a negative index", "scatter",
       {{{3, 2}, {1, 2, 3, 4, 5, 6}}, {{2}, {2, -3}}, {{2, 2}, {10, 20, 30, 40}}}, {{"axis", 0}},
       {{{3, 2}, {30, 40, 3, 4, 10, 20}}}},
      {"one_hot", "one_hot", {{{2}, {2, 0}}}, {{"depth", 3}}, {{{2, 3}, {0, 0, 1, 1, 0, 0}}}},
      {"one_hot on a leading axis", "one_hot", {{{2}, {2, 0}}}, {{"depth", 3}, {"axis", 0}, {"on_value", 5}, {"off_value", -1}},
       {{{3, 2}, {-1, 5, -1, -1, 5, -1}}}},
      {"shape", "shape", {{{2, 3, 1}, {1, 2, 3, 4, 5, 6}}}, {}, {{{3}, {2, 3, 1}}}},
      {"range of a size", "range", {}, {{"start", 1}, {"step", 0.5}, {"size", 4}}, {{{4}, {1, 1.5f, 2, 2.5f}}}},
      {"range along an input's axis", "range", {{{2, 3}, {9, 9, 9, 9, 9, 9}}}, {{"axis", -1}}, {{{3}, {0, 1, 2}}}},
      {"tile", "tile", {{{2, 1}, {1, 2}}}, {{"reps", {2, 3}}}, {{{4, 3}, {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}}}},
      {"expand", "expand", {{{2, 1}, {1, 2}}}, {{"shape", {2, -1, 3}}}, {{{2, 2, 3}, {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}}}},
      {"pad constant", "pad", {{{2, 2}, {1, 2, 3, 4}}}, {{"pads", {1, 0, 0, 2}}, {"value", 9}},
       {{{3, 4}, {9, 9, 9, 9, 1, 2, 9, 9, 3, 4, 9, 9}}}},
      // reflect mirrors around the edge values: 3 2 | 1 2 3 4 | 3
      {"pad reflect", "pad", {{{1, 4}, {1, 2, 3, 4}}}, {{"pads", {2, 1}}, {"mode", "reflect"}}, {{{1, 7}, {3, 2, 1, 2, 3, 4, 3}}}},
      {"max_pool1d strides by its kernel", "max_pool1d", {{{1, 1, 5}, {1, 3, 2, 5, 4}}}, {{"kernel", 2}}, {{{1, 1, 2}, {3, 5}}}},
      // windows [pad 1 3] [3 2 5] [5 4 pad]
      {"max_pool1d padded", "max_pool1d", {{{1, 1, 5}, {1, 3, 2, 5, 4}}}, {{"kernel", 3}, {"stride", 2}, {"padding", {1, 1}}},
       {{{1, 1, 3}, {3, 5, 5}}}},
      {"avg_pool1d padded", "avg_pool1d", {{{1, 1, 5}, {1, 3, 2, 5, 4}}}, {{"kernel", 3}, {"stride", 2}, {"padding", {1, 1}}},
       {{{1, 1, 3}, {2, 10.0f / 3, 4.5f}}}},
      {"avg_pool1d counting the padding", "avg_pool1d", {{{1, 1, 5}, {1, 3, 2, 5, 4}}},
       {{"kernel", 3}, {"stride", 2}, {"padding", {1, 1}}, {"count_padding", true}}, {{{1, 1, 3}, {4.0f / 3, 10.0f / 3, 3}}}},
      // out[i][j] = x[i][j] - x[i + 1][j + 1]
      {"conv2d", "conv2d", {{{1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {{1, 1, 2, 2}, {1, 0, 0, -1}}}, {},
       {{{1, 1, 2, 2}, {-4, -4, -4, -4}}}},
      // each group scales its own channel at the four corners, plus its bias
      {"conv2d grouped strided with bias", "conv2d",
       {{{1, 2, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90}}, {{2, 1, 1, 1}, {2, 1}}, {{2}, {1, -1}}},
       {{"groups", 2}, {"stride", {2, 2}}}, {{{1, 2, 2, 2}, {3, 7, 15, 19, 9, 29, 69, 89}}}},
      // sum of the padded image at (i, j), (i, j + 2), (i + 2, j), (i + 2, j + 2)
      {"conv2d dilated and padded", "conv2d", {{{1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {{1, 1, 2, 2}, {1, 1, 1, 1}}},
       {{"dilation", {2, 2}}, {"padding", {1, 1, 1, 1}}}, {{{1, 1, 3, 3}, {5, 10, 5, 10, 20, 10, 5, 10, 5}}}},
      // x[t] w[k] lands on 2t + k
      {"conv_transpose1d strided", "conv_transpose1d", {{{1, 1, 3}, {1, 2, 3}}, {{1, 1, 2}, {1, 10}}}, {{"stride", 2}},
       {{{1, 1, 6}, {1, 10, 2, 20, 3, 30}}}},
      // uncropped channels [1 3 2] and [3 1 -4], first value cropped, plus bias
      {"conv_transpose1d grouped cropped with bias", "conv_transpose1d",
       {{{1, 2, 2}, {1, 2, 3, 4}}, {{2, 1, 2}, {1, 1, 1, -1}}, {{2}, {0.5f, 0}}}, {{"groups", 2}, {"padding", {1, 0}}},
       {{{1, 2, 2}, {3.5f, 2.5f, 1, -4}}}},
      {"conv_transpose1d with output padding", "conv_transpose1d", {{{1, 1, 2}, {1, 2}}, {{1, 1, 1}, {1}}},
       {{"stride", 2}, {"output_padding", 1}}, {{{1, 1, 4}, {1, 0, 2, 0}}}},
      // Only the cell gate sees x, so i = f = o = 1/2: c1 = tanh(1) / 2, h1 = tanh(c1) / 2,
      // c2 = c1 / 2 + tanh(2) / 2, h2 = tanh(c2) / 2.
      {"lstm over a sequence", "lstm",
       {{{2, 1, 1}, {1, 2}}, {{1, 4, 1}, {0, 0, 1, 0}}, {{1, 4, 1}, {0, 0, 0, 0}}}, {},
       {{{2, 1, 1}, {0.1816997f, 0.2932822f}}, {{1, 1, 1}, {0.2932822f}}, {{1, 1, 1}, {0.6724123f}}}},
      // The backward half reads x2 first: c = tanh(2) / 2, then c / 2 + tanh(1) / 2.
      {"lstm bidirectional", "lstm",
       {{{2, 1, 1}, {1, 2}}, {{2, 4, 1}, {0, 0, 1, 0, 0, 0, 1, 0}}, {{2, 4, 1}, {0, 0, 0, 0, 0, 0, 0, 0}}},
       {{"direction", "bidirectional"}},
       {{{2, 1, 2}, {0.1816997f, 0.2761914f, 0.2932822f, 0.2239275f}}, {{2, 1, 1}, {0.2932822f, 0.2761914f}},
        {{2, 1, 1}, {0.6724123f, 0.6218040f}}}},
      // The cell gate sees h0 = 1: c = c0 / 2 + tanh(1) / 2 with c0 = 2.
      {"lstm from a given state, batch first", "lstm",
       {{{1, 1, 1}, {5}}, {{1, 4, 1}, {0, 0, 0, 0}}, {{1, 4, 1}, {0, 0, 1, 0}}, {{1, 4}, {0, 0, 0, 0}}, {{1, 1, 1}, {1}},
        {{1, 1, 1}, {2}}},
       {{"batch_first", true}}, {{{1, 1, 1}, {0.4405648f}}, {{1, 1, 1}, {0.4405648f}}, {{1, 1, 1}, {1.3807971f}}}},
      {"dequantize per channel", "dequantize", {{{2, 3}, {1, -2, 3, 4, 5, -6}}, {{2}, {0.5f, 2}}, {{2}, {0, 1}}}, {},
       {{{2, 3}, {0.5f, -1, 1.5f, 6, 8, -14}}}},
      {"dequantize per tensor", "dequantize", {{{1, 2}, {-128, 127}}, {{1}, {0.25f}}}, {{"axis", 1}}, {{{1, 2}, {-32, 31.75f}}}},
  };
}

// Gives each test its own temporary folder for the models it writes.
class OpRoundTripTest : public ::testing::Test {
 protected:
  testing_support::TemporaryFolder folder_;
};

}  // namespace

TEST_F(OpRoundTripTest, EveryOpComputesItsHandWorkedResult) {
  // Gathers the kinds that have at least one row, to be compared with the registry once all rows
  // have run.
  std::set<std::string> covered;
  for (const auto& entry : opCases()) {
    SCOPED_TRACE(entry.name);
    // Recorded before the model is built, so a row whose values turn out wrong still counts as
    // covered and shows up only as a wrong result.
    covered.insert(entry.kind);
    ModelWriter writer;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::map<std::string, std::shared_ptr<MLMultiArray>> features;
    // The name, declared shape and fed array of an input are set together, in operand order,
    // because the op tells its operands apart by position alone.
    for (std::size_t i = 0; i < entry.inputs.size(); ++i) {
      inputNames.push_back("in" + std::to_string(i));
      writer.input(inputNames.back(), f32, entry.inputs[i].shape);
      features[inputNames.back()] = array(entry.inputs[i].shape, entry.inputs[i].values);
    }
    // The names are needed twice, first to wire the op and then to declare the model's outputs, so
    // they are built before either step.
    for (std::size_t i = 0; i < entry.outputs.size(); ++i) outputNames.push_back("out" + std::to_string(i));
    writer.op(entry.kind, inputNames, outputNames, entry.attributes.is_null() ? json::object() : entry.attributes);
    // Declaring the expected shape makes the loader's own shape inference part of the test, ahead
    // of the check on the delivered array.
    for (std::size_t i = 0; i < entry.outputs.size(); ++i) writer.output(outputNames[i], f32, entry.outputs[i].shape);
    // The cases share one folder and the default name "Model", so each load has to see the files
    // just written and not those of an earlier case.
    auto model = writeAndLoad(writer, folder_.path());
    for (std::size_t i = 0; i < entry.outputs.size(); ++i) {
      // Runs the whole model again for each output. The ops keep nothing between stateless runs,
      // so the results of an lstm row still belong together.
      auto result = predict(*model, features, outputNames[i]);
      // The shape is checked apart from the values, because a {2, 3} and a {3, 2} result can hold
      // the same flat list.
      EXPECT_EQ(result->shape(), entry.outputs[i].shape);
      expectValues(result->floats(), entry.outputs[i].values);
    }
  }
  // Closes the gap a table leaves: an op that is registered without a row above fails here. The
  // check does not stop at the first miss, so all uncovered kinds are listed in one run.
  for (const auto& kind : platform::ml::OpRegistry::shared().kinds()) {
    // Searching backward from position 0 can match only at the very start, which makes this a
    // prefix test: "test_probe" is skipped, while "my_test_op" would not be.
    if (kind.rfind("test_", 0) == 0) continue;  // probes that other tests register for themselves
    EXPECT_TRUE(covered.count(kind)) << "op " << kind << " has no round-trip case";
  }
}

// Constants are stored in their own type and widened or narrowed to floats on loading. Each one
// reaches an output through a single add, so a decoding error is not hidden by later arithmetic.
TEST_F(OpRoundTripTest, ConstantsOfEveryStoredTypeDecodeToTheirValues) {
  ModelWriter writer;
  // The half values sit at the limits of the type: 65504 is the largest finite one and 2^-24 the
  // smallest above zero, a subnormal that a decoder flushing small values would turn into 0. The
  // int32 value 100000 would not fit in 16 bits.
  writer.input("x", f32, {4})
      .constant("h", MLMultiArrayDataType::float16, {4}, {0.1f, 65504, -2, 0x1p-24f})
      .constant("d", MLMultiArrayDataType::float64, {4}, {1, 2, 3, 4})
      .constant("i", MLMultiArrayDataType::int32, {4}, {-1, 0, 7, 100000})
      .op("add", {"x", "h"}, {"a"})
      .op("add", {"d", "i"}, {"b"})
      .output("a", f32, {4})
      .output("b", f32, {4});
  auto model = writeAndLoad(writer, folder_.path());
  // Adding zeros leaves the half constants as they were decoded, so output "a" shows them
  // directly.
  const auto inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array({4}, {0, 0, 0, 0})}};
  // 0.1 stored as half is 0x2e66 = 0.0999755859375.
  expectValues(predict(*model, inputs, "a")->floats(), {0.0999755859375f, 65504, -2, 0x1p-24f}, 0);
  // Sums of the double and int32 constants: 1 - 1, 2 + 0, 3 + 7 and 4 + 100000. They are whole
  // numbers that float holds exactly, which is why the tolerance can be 0.
  expectValues(predict(*model, inputs, "b")->floats(), {0, 2, 10, 100004}, 0);
}

TEST_F(OpRoundTripTest, ScriptedChainOfOpsFormsASmallNetwork) {
  // logits = relu(x W + b) V; the prediction is argmax over logits, delivered as int32.
  ModelWriter writer;
  // Each op refers to its operands by the names given earlier in the chain. The input is declared
  // float16 and "best" int32, so the test also covers conversion at the model's borders, while the
  // constants are float32. The bias of -10 drives the third hidden unit below zero in both rows,
  // so relu has something to cut off.
  writer.input("x", MLMultiArrayDataType::float16, {2, 2})
      .constant("W", f32, {2, 3}, {1, 0, -1, 0, 1, 1})
      .constant("b", f32, {3}, {0, 0, -10})
      .constant("V", f32, {3, 2}, {1, 0, 0, 1, 1, -1})
      .op("matmul", {"x", "W", "b"}, {"hidden"})
      .op("relu", {"hidden"}, {"active"})
      .op("matmul", {"active", "V"}, {"logits"})
      .op("argmax", {"logits"}, {"best"}, {{"axis", -1}})
      .output("logits", f32, {2, 2})
      .output("best", MLMultiArrayDataType::int32, {2});
  auto model = writeAndLoad(writer, folder_.path());
  // The array is made in the declared type and filled from floats. The four values are small
  // integers that a half holds exactly, so no rounding enters the expected logits.
  auto x = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float16);
  const std::vector<float> values = {1, 2, 3, -1};
  x->writeFloats(values.data());
  // One prediction delivers both outputs here, whereas the predict helper would run the model once
  // for each.
  auto result = model->prediction(MLDictionaryFeatureProvider({{"x", x}}));
  // Row 1: hidden = [1, 2, -9] -> relu [1, 2, 0] -> logits [1, 2]; row 2: hidden = [3, -1, -14]
  // -> relu [3, 0, 0] -> logits [3, 0].
  expectValues(result->featureValue("logits")->multiArrayValue()->floats(), {1, 2, 3, 0});
  const auto best = result->featureValue("best")->multiArrayValue();
  // Typed access throws on a type mismatch, so the type is asserted first and a wrong one stops
  // the test with a clear message.
  ASSERT_EQ(best->dataType(), MLMultiArrayDataType::int32);
  // The larger logit of [1, 2] is at index 1, and that of [3, 0] at index 0.
  EXPECT_EQ(best->data<std::int32_t>()[0], 1);
  EXPECT_EQ(best->data<std::int32_t>()[1], 0);
}

// Follows quantized weights from the writer to a matmul, then shows that the loader compares a
// constant's declared length with its shape and type.
TEST_F(OpRoundTripTest, Int8WeightsAreStoredAsBytesAndDequantizedPerChannel) {
  // w = [[-128, -1], [0, 127]] scaled by 0.5 (row 0) and 2 (row 1); y = x w.
  ModelWriter writer;
  // The weights include both ends of the int8 range, -128 and 127, so reading them as unsigned
  // bytes would give different products. The scales differ per row, so applying them along the
  // wrong axis would show as well.
  writer.input("x", f32, {1, 2})
      .int8Constant("q", {2, 2}, {-128, -1, 0, 127})
      .constant("scale", f32, {2}, {0.5f, 2})
      .op("dequantize", {"q", "scale"}, {"w"}, {{"axis", 0}})
      .op("matmul", {"x", "w"}, {"y"})
      .output("y", f32, {1, 2});
  // Held in a named variable because the reference taken on the next line points into it. The
  // first constant is "q", as constants are listed in the order they were added.
  const json description = writer.description();
  const json& constant = description["constants"][0];
  EXPECT_EQ(constant["dtype"], "int8");
  EXPECT_EQ(constant["length"], 4);  // one byte per weight
  auto model = writeAndLoad(writer, folder_.path());
  // x = [1, 1]: column sums of [[-64, -0.5], [0, 254]]
  expectValues(predict(*model, {{"x", array({1, 2}, {1, 1})}}, "y")->floats(), {-64, 253.5f}, 0);

  // A second copy of the description is altered while the writer stays as it was, so the weights
  // written with it are still the valid ones.
  json truncated = writer.description();
  // 16 bytes would be right for four float32 weights, but a [2, 2] int8 constant takes 4. The
  // loader therefore has to use the size of the stored type.
  truncated["constants"][0]["length"] = 16;
  const auto folder = folder_.path() / "Truncated.mlmodelc";
  // Writes the altered description straight to a model folder, next to the unchanged weights,
  // since the writer itself would record the matching length of 4.
  ModelWriter::writeFolder(folder, "coremldata.bin", truncated.dump(), writer.weights());
  try {
    MLModel::load(folder);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& error) {
    // The message must state the shape, the type and the byte count that was expected, so that a
    // mismatch can be traced without opening the weight data.
    EXPECT_NE(std::string(error.what()).find("does not match shape [2, 2] of int8 (4 bytes)"), std::string::npos) << error.what();
  }
}

}  // namespace op_round_trip_tests
