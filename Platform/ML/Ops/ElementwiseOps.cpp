// Element-wise ops: binary arithmetic with broadcasting, activations, clip and cast.
#include <algorithm>
#include <cmath>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/OpRegistry.hpp"

namespace platform::ml {

namespace {

// Broadcast shape of two operands, dimensions aligned at the end (1 stretches).
Shape broadcastShape(const Shape& a, const Shape& b) {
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

// Strides (in elements) of `shape` read as `target`: 0 along stretched dimensions.
Shape broadcastStrides(const Shape& shape, const Shape& target) {
  Shape strides(target.size(), 0);
  const std::size_t lead = target.size() - shape.size();
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[lead + i] = shape[i] == 1 ? 0 : stride;
    stride *= shape[i];
  }
  return strides;
}

template <typename F>
void broadcastApply(const Tensor& a, const Tensor& b, const Shape& shape, float* out, F f) {
  const float* x = a.data();
  const float* y = b.data();
  const std::int64_t count = elementCount(shape);
  if (count == 0) return;
  if (a.shape == b.shape) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = f(x[i], y[i]);
    return;
  }
  if (b.count() == 1) {
    const float scalar = y[0];
    for (std::int64_t i = 0; i < count; ++i) out[i] = f(x[i], scalar);
    return;
  }
  if (a.count() == 1) {
    const float scalar = x[0];
    for (std::int64_t i = 0; i < count; ++i) out[i] = f(scalar, y[i]);
    return;
  }
  const Shape sa = broadcastStrides(a.shape, shape);
  const Shape sb = broadcastStrides(b.shape, shape);
  const std::size_t rank = shape.size();
  const std::int64_t width = shape.back();
  const std::int64_t ia = sa.back();
  const std::int64_t ib = sb.back();
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t offsetA = 0;
  std::int64_t offsetB = 0;
  for (std::int64_t row = 0; row < count / width; ++row) {
    float* o = out + row * width;
    for (std::int64_t j = 0; j < width; ++j) o[j] = f(x[offsetA + j * ia], y[offsetB + j * ib]);
    for (std::size_t d = rank - 1; d-- > 0;) {
      offsetA += sa[d];
      offsetB += sb[d];
      if (++index[d] < shape[d]) break;
      offsetA -= sa[d] * shape[d];
      offsetB -= sb[d] * shape[d];
      index[d] = 0;
    }
  }
}

template <typename F>
void addBinary(OpRegistry& registry, const char* kind, F f) {
  registry.add(OpDefinition{
      kind, 2, 2, 1,
      [](const std::vector<Shape>& in, const OpAttributes&) { return std::vector<Shape>{broadcastShape(in[0], in[1])}; },
      [f](const OpCall& call) {
        float* out = nullptr;
        Tensor result = Tensor::allocate(call.outputShapes[0], out);
        broadcastApply(*call.inputs[0], *call.inputs[1], call.outputShapes[0], out, f);
        return std::vector<Tensor>{std::move(result)};
      }});
}

std::vector<Shape> sameShape(const std::vector<Shape>& in, const OpAttributes&) { return {in[0]}; }

template <typename F>
void addUnary(OpRegistry& registry, const char* kind, F f) {
  registry.add(OpDefinition{kind, 1, 1, 1, sameShape, [f](const OpCall& call) {
                              const Tensor& x = *call.inputs[0];
                              float* out = nullptr;
                              Tensor result = Tensor::allocate(x.shape, out);
                              const float* in = x.data();
                              for (std::int64_t i = 0; i < x.count(); ++i) out[i] = f(in[i]);
                              return std::vector<Tensor>{std::move(result)};
                            }});
}

// The value `x` takes when stored as `type` and read back.
float castTo(const std::string& type, float x) {
  if (type == "float16") return dsp::halfToFloat(dsp::floatToHalf(x));
  if (type == "int32") {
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

  addUnary(registry, "identity", [](float x) { return x; });
  addUnary(registry, "neg", [](float x) { return -x; });
  addUnary(registry, "abs", [](float x) { return std::fabs(x); });
  addUnary(registry, "relu", [](float x) { return x > 0.0f ? x : 0.0f; });
  addUnary(registry, "sigmoid", [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  addUnary(registry, "tanh", [](float x) { return std::tanh(x); });
  addUnary(registry, "exp", [](float x) { return std::exp(x); });
  addUnary(registry, "log", [](float x) { return std::log(x); });
  addUnary(registry, "sqrt", [](float x) { return std::sqrt(x); });
  addUnary(registry, "silu", [](float x) { return x / (1.0f + std::exp(-x)); });
  addUnary(registry, "gelu", [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });

  // clip: attributes "min" and "max" (defaults: unbounded).
  registry.add(OpDefinition{
      "clip", 1, 1, 1,
      [](const std::vector<Shape>& in, const OpAttributes& attributes) {
        if (attributes.number("min", -INFINITY) > attributes.number("max", INFINITY)) throw OpError("clip: min exceeds max");
        return std::vector<Shape>{in[0]};
      },
      [](const OpCall& call) {
        const float low = static_cast<float>(call.attributes.number("min", -INFINITY));
        const float high = static_cast<float>(call.attributes.number("max", INFINITY));
        const Tensor& x = *call.inputs[0];
        float* out = nullptr;
        Tensor result = Tensor::allocate(x.shape, out);
        for (std::int64_t i = 0; i < x.count(); ++i) out[i] = std::clamp(x.data()[i], low, high);
        return std::vector<Tensor>{std::move(result)};
      }});

  // cast: attribute "dtype" ("float16", "float32", "float64", "int32"); values stay float32 but
  // take the precision and range of the named type (int32 truncates toward zero).
  registry.add(OpDefinition{
      "cast", 1, 1, 1,
      [](const std::vector<Shape>& in, const OpAttributes& attributes) {
        const auto type = attributes.text("dtype", "");
        if (!dataTypeNamed(type)) throw OpError("cast: unknown dtype \"" + type + "\"");
        return std::vector<Shape>{in[0]};
      },
      [](const OpCall& call) {
        const auto type = call.attributes.text("dtype", "");
        const Tensor& x = *call.inputs[0];
        float* out = nullptr;
        Tensor result = Tensor::allocate(x.shape, out);
        for (std::int64_t i = 0; i < x.count(); ++i) out[i] = castTo(type, x.data()[i]);
        return std::vector<Tensor>{std::move(result)};
      }});
}

}  // namespace platform::ml
