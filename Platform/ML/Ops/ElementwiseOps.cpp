// Element-wise ops: binary arithmetic and comparisons with broadcasting, activations (some with
// a parameter), clip and cast.
#include <algorithm>
#include <cmath>

#include "Platform/DSP/Half.hpp"
#include "Platform/DSP/VectorOps.hpp"
#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

Shape ops::broadcastShape(const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape result(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      throw OpError("shapes " + describe(a) + " and " + describe(b) + " do not broadcast");
    }
    result[i] = da == 1 ? db : da;
  }
  return result;
}

Shape ops::broadcastStrides(const Shape& shape, const Shape& target) {
  Shape strides(target.size(), 0);
  const std::size_t lead = target.size() - shape.size();
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[lead + i] = shape[i] == 1 ? 0 : stride;
    stride *= shape[i];
  }
  return strides;
}

namespace {

using ops::broadcastShape;
using ops::broadcastStrides;

// How a binary op walks its operands, worked out once per plan.
struct Broadcast {
  enum class Mode { same, scalarB, scalarA, general } mode = Mode::same;
  Shape shape;     // the result's
  Shape stridesA;  // general mode only
  Shape stridesB;
};

Broadcast broadcastPlan(const Shape& a, const Shape& b) {
  Broadcast plan;
  plan.shape = broadcastShape(a, b);
  if (a == b) plan.mode = Broadcast::Mode::same;
  else if (elementCount(b) == 1) plan.mode = Broadcast::Mode::scalarB;
  else if (elementCount(a) == 1) plan.mode = Broadcast::Mode::scalarA;
  else plan.mode = Broadcast::Mode::general;
  plan.stridesA = broadcastStrides(a, plan.shape);
  plan.stridesB = broadcastStrides(b, plan.shape);
  return plan;
}

// Element i of the result depends only on element i of an operand of the result's shape, so
// `out` may be `x` itself.
template <typename F>
void broadcastApply(const Broadcast& plan, const float* x, const float* y, float* out, F f) {
  const Shape& shape = plan.shape;
  const std::int64_t count = elementCount(shape);
  if (count == 0) return;
  if (plan.mode != Broadcast::Mode::general) {
    ops::forRows(count, 1, [&](std::int64_t begin, std::int64_t end) {
      switch (plan.mode) {
        case Broadcast::Mode::same:
          for (std::int64_t i = begin; i < end; ++i) out[i] = f(x[i], y[i]);
          return;
        case Broadcast::Mode::scalarB:
          for (std::int64_t i = begin; i < end; ++i) out[i] = f(x[i], y[0]);
          return;
        case Broadcast::Mode::scalarA:
          for (std::int64_t i = begin; i < end; ++i) out[i] = f(x[0], y[i]);
          return;
        case Broadcast::Mode::general: return;
      }
    });
    return;
  }
  const std::int64_t width = shape.back();
  const std::int64_t ia = plan.stridesA.back();
  const std::int64_t ib = plan.stridesB.back();
  ops::forRows(count / width, width, [&](std::int64_t begin, std::int64_t end) {
    ops::StridedRows rowsA(shape, plan.stridesA, begin);
    ops::StridedRows rowsB(shape, plan.stridesB, begin);
    for (std::int64_t row = begin; row < end; ++row, rowsA.next(), rowsB.next()) {
      float* o = out + row * width;
      const float* a = x + rowsA.offset();
      const float* b = y + rowsB.offset();
      if (ia == 1 && ib == 1) {
        for (std::int64_t j = 0; j < width; ++j) o[j] = f(a[j], b[j]);
      } else {
        for (std::int64_t j = 0; j < width; ++j) o[j] = f(a[j * ia], b[j * ib]);
      }
    }
  });
}

template <typename F>
void addBinary(OpRegistry& registry, const char* kind, F f) {
  registry.add(OpDefinition{kind, 2, 2, 1, [f](const std::vector<Shape>& in, const OpAttributes&) {
                              auto broadcast = broadcastPlan(in[0], in[1]);
                              OpPlan plan = ops::single(broadcast.shape, [f, broadcast](const OpCall& call) {
                                broadcastApply(broadcast, call.inputs[0]->data(), call.inputs[1]->data(),
                                               call.outputs[0]->data(), f);
                              });
                              plan.mayWriteInput0 = in[0] == broadcast.shape;
                              return plan;
                            }});
}

// A plan applying `span(in, out, count)` to every element, in parts over the compute threads;
// the result may overwrite the input.
template <typename Span>
OpPlan elementwiseSpans(const Shape& shape, Span span) {
  OpPlan plan = ops::single(shape, [span](const OpCall& call) {
    const float* in = call.inputs[0]->data();
    float* out = call.outputs[0]->data();
    ops::forRows(call.inputs[0]->count(), 1, [&](std::int64_t begin, std::int64_t end) { span(in + begin, out + begin, end - begin); });
  });
  plan.mayWriteInput0 = true;
  return plan;
}

// A plan applying `f` to every element.
template <typename F>
OpPlan elementwise(const Shape& shape, F f) {
  return elementwiseSpans(shape, [f](const float* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = f(in[i]);
  });
}

template <typename F>
void addUnary(OpRegistry& registry, const char* kind, F f) {
  registry.add(OpDefinition{kind, 1, 1, 1,
                            [f](const std::vector<Shape>& in, const OpAttributes&) { return elementwise(in[0], f); }});
}

// An element-wise op over one number attribute `name` (default `fallback`), which must be
// finite and at least `lowest` (above it unless `lowestAllowed`).
template <typename F>
void addParameterized(OpRegistry& registry, const char* kind, const char* name, double fallback, double lowest,
                      bool lowestAllowed, F f) {
  registry.add(OpDefinition{kind, 1, 1, 1, [=](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              const double value = attributes.number(name, fallback);
                              if (!std::isfinite(value) || value < lowest || (!lowestAllowed && value == lowest)) {
                                throw OpError(std::string(kind) + ": \"" + name + "\" " + std::to_string(value) + " is out of range");
                              }
                              return elementwise(in[0], [f, p = static_cast<float>(value)](float x) { return f(x, p); });
                            }});
}

// The value `x` takes when stored as `type` and read back.
float castTo(MLMultiArrayDataType type, float x) {
  if (type == MLMultiArrayDataType::float16) return dsp::halfToFloat(dsp::floatToHalf(x));
  if (type == MLMultiArrayDataType::int32) {
    if (std::isnan(x)) return 0.0f;
    return std::trunc(std::clamp(x, -2147483648.0f, 2147483520.0f));  // largest float below 2^31
  }
  return x;  // float32 and float64 hold every float32 value
}

}  // namespace

void registerElementwiseOps(OpRegistry& registry) {
  addBinary(registry, "add", [](float a, float b) { return a + b; });
  addBinary(registry, "sub", [](float a, float b) { return a - b; });
  addBinary(registry, "mul", [](float a, float b) { return a * b; });
  addBinary(registry, "div", [](float a, float b) { return a / b; });
  addBinary(registry, "pow", [](float a, float b) { return std::pow(a, b); });
  addBinary(registry, "maximum", [](float a, float b) { return std::max(a, b); });
  addBinary(registry, "minimum", [](float a, float b) { return std::min(a, b); });
  // Comparisons give 1 where they hold and 0 elsewhere (NaN compares false).
  addBinary(registry, "equal", [](float a, float b) { return a == b ? 1.0f : 0.0f; });
  addBinary(registry, "less", [](float a, float b) { return a < b ? 1.0f : 0.0f; });
  addBinary(registry, "greater", [](float a, float b) { return a > b ? 1.0f : 0.0f; });

  addUnary(registry, "identity", [](float x) { return x; });
  addUnary(registry, "neg", [](float x) { return -x; });
  addUnary(registry, "abs", [](float x) { return std::fabs(x); });
  addUnary(registry, "relu", [](float x) { return x > 0.0f ? x : 0.0f; });
  addUnary(registry, "sigmoid", [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  addUnary(registry, "tanh", [](float x) { return std::tanh(x); });
  addUnary(registry, "exp", [](float x) { return std::exp(x); });
  addUnary(registry, "log", [](float x) { return std::log(x); });
  addUnary(registry, "sqrt", [](float x) { return std::sqrt(x); });
  addUnary(registry, "sin", [](float x) { return std::sin(x); });
  addUnary(registry, "cos", [](float x) { return std::cos(x); });
  addUnary(registry, "rsqrt", [](float x) { return 1.0f / std::sqrt(x); });
  addUnary(registry, "erf", [](float x) { return std::erf(x); });
  addUnary(registry, "isnan", [](float x) { return std::isnan(x) ? 1.0f : 0.0f; });
  addUnary(registry, "gelu", [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });

  // silu: x / (1 + e^-x), over whole spans with an exponential that vectorises.
  registry.add(OpDefinition{"silu", 1, 1, 1, [](const std::vector<Shape>& in, const OpAttributes&) {
                              return elementwiseSpans(in[0], [](const float* from, float* to, std::int64_t count) {
                                dsp::silu(from, to, static_cast<std::size_t>(count));
                              });
                            }});

  // clip: attributes "min" and "max" (defaults: unbounded).
  registry.add(OpDefinition{"clip", 1, 1, 1, [](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              const auto low = static_cast<float>(attributes.number("min", -INFINITY));
                              const auto high = static_cast<float>(attributes.number("max", INFINITY));
                              if (low > high) throw OpError("clip: min exceeds max");
                              return elementwise(in[0], [low, high](float x) { return std::clamp(x, low, high); });
                            }});

  // elu: x for x > 0, alpha (e^x - 1) otherwise; "alpha" default 1.
  addParameterized(registry, "elu", "alpha", 1.0, 0.0, true,
                   [](float x, float alpha) { return x > 0.0f ? x : alpha * std::expm1(x); });
  // leaky_relu: x for x >= 0, alpha x otherwise; "alpha" default 0.01.
  addParameterized(registry, "leaky_relu", "alpha", 0.01, 0.0, true,
                   [](float x, float alpha) { return x >= 0.0f ? x : alpha * x; });
  // softplus: log(1 + e^(beta x)) / beta; "beta" default 1, positive. Written so a large beta x
  // neither overflows nor loses x itself.
  addParameterized(registry, "softplus", "beta", 1.0, 0.0, false, [](float x, float beta) {
    const float z = beta * x;
    return (std::max(z, 0.0f) + std::log1p(std::exp(-std::fabs(z)))) / beta;
  });

  // cast: attribute "dtype" ("float16", "float32", "float64", "int32"); values stay float32 but
  // take the precision and range of the named type (int32 truncates toward zero).
  registry.add(OpDefinition{"cast", 1, 1, 1, [](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              const auto type = dataTypeNamed(attributes.text("dtype", ""));
                              if (!type) throw OpError("cast: unknown dtype \"" + attributes.text("dtype", "") + "\"");
                              return elementwise(in[0], [type = *type](float x) { return castTo(type, x); });
                            }});
}

}  // namespace platform::ml
