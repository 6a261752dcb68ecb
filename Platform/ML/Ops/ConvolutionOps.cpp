// Convolutions over images and their transpose over sequences (im2col / col2im around
// cblas_sgemm), and 1-D pooling.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

// One spatial axis of a sliding window: input length, kernel taps, stride, dilation, padding.
struct Window {
  std::int64_t length = 0, kernel = 1, stride = 1, dilation = 1, before = 0, after = 0;

  std::int64_t span() const { return dilation * (kernel - 1) + 1; }
  std::int64_t outputs() const { return (length + before + after - span()) / stride + 1; }
  // Input position read by output `t` at tap `k` (may fall in the padding).
  std::int64_t position(std::int64_t t, std::int64_t k) const { return t * stride + k * dilation - before; }
};

// Checks a window read from attributes; sizes are bounded so no product below overflows. With
// `coverLength`, the padded input must hold the kernel's span.
Window checkedWindow(const char* op, std::int64_t length, std::int64_t kernel, std::int64_t stride,
                     std::int64_t dilation, std::int64_t before, std::int64_t after, bool coverLength = true) {
  constexpr std::int64_t limit = std::int64_t{1} << 31;
  const std::string name(op);
  if (kernel < 1 || stride < 1 || dilation < 1) throw OpError(name + ": kernel, stride and dilation must be positive");
  if (before < 0 || after < 0) throw OpError(name + ": padding must not be negative");
  if (kernel > limit || stride > limit || dilation > limit || before > limit || after > limit) throw OpError(name + ": sizes too large");
  Window window{length, kernel, stride, dilation, before, after};
  if (coverLength && length + before + after < window.span()) {
    throw OpError(name + ": input of length " + std::to_string(length) + " is shorter than the kernel span " + std::to_string(window.span()));
  }
  return window;
}

// A list attribute of exactly `count` values, or `fallback` repeated when absent.
std::vector<std::int64_t> pairOf(const OpAttributes& attributes, const char* key, std::size_t count, std::int64_t fallback,
                                 const char* op) {
  auto values = attributes.integers(key, std::vector<std::int64_t>(count, fallback));
  if (values.size() != count) throw OpError(std::string(op) + ": \"" + key + "\" must have " + std::to_string(count) + " values");
  return values;
}

void requireBias(const std::vector<Shape>& in, std::size_t index, std::int64_t channels, const char* op) {
  if (in.size() > index && in[index] != Shape{channels}) {
    throw OpError(std::string(op) + ": bias must be [" + std::to_string(channels) + "], got " + describe(in[index]));
  }
}

// Groups split both channel counts evenly.
void requireGroups(std::int64_t groups, std::int64_t inChannels, std::int64_t outChannels, const char* op) {
  if (groups < 1 || inChannels % groups != 0 || outChannels % groups != 0) {
    throw OpError(std::string(op) + ": " + std::to_string(groups) + " groups do not divide " + std::to_string(inChannels) +
                  " input and " + std::to_string(outChannels) + " output channels");
  }
}

// The unfolded columns of a convolution are made a block at a time in the op's scratch memory,
// each block of at most this many values (16 MiB), so the working memory stays bounded whatever
// the kernel and image sizes.
constexpr std::int64_t columnBudget = std::int64_t{1} << 22;

// Columns per block when each column holds `taps` values and there are `columns` in all.
std::int64_t blockColumns(std::int64_t taps, std::int64_t columns) {
  return std::clamp<std::int64_t>(columnBudget / std::max<std::int64_t>(taps, 1), 1, std::max<std::int64_t>(columns, 1));
}

// out[c][t] = bias[c] for every channel row.
void fillBias(const float* bias, std::int64_t channels, std::int64_t width, float* out) {
  for (std::int64_t c = 0; c < channels; ++c) std::fill(out + c * width, out + (c + 1) * width, bias ? bias[c] : 0.0f);
}

// ---- conv2d ----------------------------------------------------------------------------------
// Inputs x [N, Cin, H, W], weight [Cout, Cin / groups, KH, KW], optional bias [Cout];
// attributes "stride" [sh, sw], "dilation" [dh, dw] (default 1s), "padding" [top, bottom, left,
// right] (zeros, default 0s), "groups" (1). Output [N, Cout, OH, OW].
struct Conv2dGeometry {
  std::int64_t batch, inChannels, outChannels, groups;
  Window rows, columns;
  std::int64_t groupIn() const { return inChannels / groups; }
  std::int64_t groupOut() const { return outChannels / groups; }
  std::int64_t taps() const { return groupIn() * rows.kernel * columns.kernel; }
  std::int64_t pixels() const { return rows.outputs() * columns.outputs(); }
  // A 1x1 kernel read densely needs no unfolding: the input already is the column matrix.
  bool direct() const {
    return rows.kernel == 1 && columns.kernel == 1 && rows.stride == 1 && columns.stride == 1 && rows.before == 0 &&
           rows.after == 0 && columns.before == 0 && columns.after == 0;
  }
};

Conv2dGeometry conv2dGeometry(const std::vector<Shape>& in, const OpAttributes& attributes) {
  ops::requireRank(in[0], 4, "conv2d input");
  ops::requireRank(in[1], 4, "conv2d weight");
  const auto stride = pairOf(attributes, "stride", 2, 1, "conv2d");
  const auto dilation = pairOf(attributes, "dilation", 2, 1, "conv2d");
  const auto padding = pairOf(attributes, "padding", 4, 0, "conv2d");
  Conv2dGeometry g{in[0][0], in[0][1], in[1][0], attributes.integer("groups", 1), {}, {}};
  requireGroups(g.groups, g.inChannels, g.outChannels, "conv2d");
  if (in[1][1] != g.groupIn()) {
    throw OpError("conv2d: weight " + describe(in[1]) + " does not fit input " + describe(in[0]) + " in " + std::to_string(g.groups) + " groups");
  }
  g.rows = checkedWindow("conv2d", in[0][2], in[1][2], stride[0], dilation[0], padding[0], padding[1]);
  g.columns = checkedWindow("conv2d", in[0][3], in[1][3], stride[1], dilation[1], padding[2], padding[3]);
  requireBias(in, 2, g.outChannels, "conv2d");
  return g;
}

// Unfolds output pixels [first, first + count) of one group: row (c, kh, kw), column pixel.
void unfold2d(const float* image, const Conv2dGeometry& g, std::int64_t first, std::int64_t count, float* columns) {
  const std::int64_t height = g.rows.length, width = g.columns.length, outWidth = g.columns.outputs();
  float* row = columns;
  for (std::int64_t c = 0; c < g.groupIn(); ++c) {
    const float* channel = image + c * height * width;
    for (std::int64_t kh = 0; kh < g.rows.kernel; ++kh) {
      for (std::int64_t kw = 0; kw < g.columns.kernel; ++kw, row += count) {
        std::int64_t oh = first / outWidth, ow = first % outWidth;
        for (std::int64_t p = 0; p < count; ow = 0, ++oh) {
          // One output row at a time: its input row is either padding or read along kw.
          const std::int64_t run = std::min(outWidth - ow, count - p);
          const std::int64_t ih = g.rows.position(oh, kh);
          if (ih < 0 || ih >= height) {
            std::fill(row + p, row + p + run, 0.0f);
          } else {
            const float* from = channel + ih * width;
            for (std::int64_t j = 0; j < run; ++j) {
              const std::int64_t iw = g.columns.position(ow + j, kw);
              row[p + j] = iw >= 0 && iw < width ? from[iw] : 0.0f;
            }
          }
          p += run;
        }
      }
    }
  }
}

void conv2d(const float* x, const float* weight, const float* bias, const Conv2dGeometry& g, std::int64_t block,
            float* columns, float* out) {
  const std::int64_t imageSize = g.rows.length * g.columns.length;
  // Each output channel starts at its bias and the products add onto it.
  const float beta = bias ? 1.0f : 0.0f;
  for (std::int64_t n = 0; n < g.batch; ++n) {
    if (bias) fillBias(bias, g.outChannels, g.pixels(), out + n * g.outChannels * g.pixels());
    for (std::int64_t group = 0; group < g.groups; ++group) {
      const float* image = x + (n * g.inChannels + group * g.groupIn()) * imageSize;
      const float* filters = weight + group * g.groupOut() * g.taps();
      float* to = out + (n * g.outChannels + group * g.groupOut()) * g.pixels();
      if (g.direct()) {
        ops::gemm(false, false, g.groupOut(), g.pixels(), g.taps(), filters, image, to, beta);
        continue;
      }
      for (std::int64_t first = 0; first < g.pixels(); first += block) {
        const std::int64_t count = std::min(block, g.pixels() - first);
        unfold2d(image, g, first, count, columns);
        ops::gemm(false, false, g.groupOut(), count, g.taps(), filters, g.taps(), columns, count, to + first, g.pixels(), beta);
      }
    }
  }
}

OpPlan conv2dPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto g = conv2dGeometry(in, attributes);
  const std::int64_t block = blockColumns(g.taps(), g.pixels());
  OpPlan plan = ops::single(ops::checkedShape(Shape{g.batch, g.outChannels, g.rows.outputs(), g.columns.outputs()}, "conv2d"),
                            [g, block](const OpCall& call) {
                              conv2d(call.inputs[0]->data(), call.inputs[1]->data(),
                                     call.inputs.size() == 3 ? call.inputs[2]->data() : nullptr, g, block, call.scratch,
                                     call.outputs[0]->data());
                            });
  plan.scratchElements = g.direct() ? 0 : g.taps() * block;
  return plan;
}

// ---- conv_transpose1d ------------------------------------------------------------------------
// Inputs x [N, Cin, L], weight [Cin, Cout / groups, K], optional bias [Cout]; attributes
// "stride", "dilation" (1), "padding" [left, right] (cropped from the result, default 0s),
// "output_padding" (extra length at the end, below stride or dilation; default 0), "groups".
// Output [N, Cout, (L - 1) stride - left - right + dilation (K - 1) + output_padding + 1].
struct TransposeGeometry {
  std::int64_t batch, inChannels, length, outChannels, groups, kernel, stride, dilation, left, outLength;
  std::int64_t groupIn() const { return inChannels / groups; }
  std::int64_t groupOut() const { return outChannels / groups; }
};

TransposeGeometry transposeGeometry(const std::vector<Shape>& in, const OpAttributes& attributes) {
  ops::requireRank(in[0], 3, "conv_transpose1d input");
  ops::requireRank(in[1], 3, "conv_transpose1d weight");
  const auto padding = pairOf(attributes, "padding", 2, 0, "conv_transpose1d");
  const std::int64_t groups = attributes.integer("groups", 1);
  const std::int64_t extra = attributes.integer("output_padding", 0);
  if (groups < 1 || groups > std::max<std::int64_t>(in[0][1], 1)) throw OpError("conv_transpose1d: groups must be 1 to the input channels");
  TransposeGeometry g{in[0][0], in[0][1], in[0][2], in[1][1] * groups, groups, in[1][2], attributes.integer("stride", 1),
                      attributes.integer("dilation", 1), padding[0], 0};
  if (in[1][0] != g.inChannels || in[1][1] > std::numeric_limits<std::int32_t>::max()) {
    throw OpError("conv_transpose1d: weight " + describe(in[1]) + " does not fit input " + describe(in[0]));
  }
  requireGroups(groups, g.inChannels, g.outChannels, "conv_transpose1d");
  // The same window rules as a convolution over the result, which this op is the adjoint of.
  const Window window = checkedWindow("conv_transpose1d", g.length, g.kernel, g.stride, g.dilation, padding[0], padding[1], false);
  if (extra < 0 || extra >= std::max(g.stride, g.dilation)) {
    throw OpError("conv_transpose1d: \"output_padding\" " + std::to_string(extra) + " must be below stride or dilation");
  }
  constexpr std::int64_t limit = std::int64_t{1} << 31;
  if (g.length > limit) throw OpError("conv_transpose1d: input too long");
  g.outLength = (g.length - 1) * g.stride - padding[0] - padding[1] + window.span() + extra;
  if (g.length < 1 || g.outLength < 1) throw OpError("conv_transpose1d: the padding crops the whole result");
  requireBias(in, 2, g.outChannels, "conv_transpose1d");
  return g;
}

void convTranspose1d(const float* x, const float* weight, const float* bias, const TransposeGeometry& g, std::int64_t block,
                     float* columns, float* out) {
  const std::int64_t taps = g.groupOut() * g.kernel;
  for (std::int64_t n = 0; n < g.batch; ++n) {
    float* batchOut = out + n * g.outChannels * g.outLength;
    fillBias(bias, g.outChannels, g.outLength, batchOut);
    for (std::int64_t group = 0; group < g.groups; ++group) {
      const float* filters = weight + group * g.groupIn() * taps;
      const float* signal = x + (n * g.inChannels + group * g.groupIn()) * g.length;
      for (std::int64_t first = 0; first < g.length; first += block) {
        const std::int64_t count = std::min(block, g.length - first);
        // columns[(co, k), t] = sum over ci of weight[ci, co, k] x[ci, first + t]
        ops::gemm(true, false, taps, count, g.groupIn(), filters, taps, signal + first, g.length, columns, count);
        // Fold the columns back: tap k of input t lands on t stride + k dilation - left.
        for (std::int64_t co = 0; co < g.groupOut(); ++co) {
          float* channel = batchOut + (group * g.groupOut() + co) * g.outLength;
          for (std::int64_t k = 0; k < g.kernel; ++k) {
            const float* row = columns + (co * g.kernel + k) * count;
            const std::int64_t shift = first * g.stride + k * g.dilation - g.left;
            for (std::int64_t t = 0; t < count; ++t) {
              const std::int64_t position = t * g.stride + shift;
              if (position >= 0 && position < g.outLength) channel[position] += row[t];
            }
          }
        }
      }
    }
  }
}

OpPlan convTransposePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto g = transposeGeometry(in, attributes);
  const std::int64_t taps = g.groupOut() * g.kernel;
  const std::int64_t block = blockColumns(taps, g.length);
  OpPlan plan = ops::single(ops::checkedShape(Shape{g.batch, g.outChannels, g.outLength}, "conv_transpose1d"),
                            [g, block](const OpCall& call) {
                              convTranspose1d(call.inputs[0]->data(), call.inputs[1]->data(),
                                              call.inputs.size() == 3 ? call.inputs[2]->data() : nullptr, g, block,
                                              call.scratch, call.outputs[0]->data());
                            });
  plan.scratchElements = taps * block;
  return plan;
}

// ---- pooling ---------------------------------------------------------------------------------
// max_pool1d and avg_pool1d: input x [N, C, L]; attributes "kernel" (required), "stride"
// (default: the kernel), "padding" [left, right] (each below the kernel, default 0s). Max
// pooling ignores the padding; average pooling divides by the input values in the window, or
// by the kernel when "count_padding" is true.
Window poolWindow(const Shape& in, const OpAttributes& attributes, const char* op) {
  ops::requireRank(in, 3, op);
  const std::int64_t kernel = attributes.requiredInteger("kernel");
  const auto padding = pairOf(attributes, "padding", 2, 0, op);
  const Window window = checkedWindow(op, in[2], kernel, attributes.integer("stride", kernel), 1, padding[0], padding[1]);
  if (padding[0] >= kernel || padding[1] >= kernel) throw OpError(std::string(op) + ": padding must be below the kernel");
  return window;
}

template <bool maximum>
void pool1d(const float* x, std::int64_t rows, const Window& w, bool countPadding, float* out) {
  const std::int64_t outLength = w.outputs();
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* in = x + r * w.length;
    for (std::int64_t t = 0; t < outLength; ++t) {
      const std::int64_t first = std::max<std::int64_t>(w.position(t, 0), 0);
      const std::int64_t end = std::min(w.position(t, 0) + w.kernel, w.length);
      float value = maximum ? -std::numeric_limits<float>::infinity() : 0.0f;
      for (std::int64_t p = first; p < end; ++p) value = maximum ? std::max(value, in[p]) : value + in[p];
      if (!maximum) value /= static_cast<float>(countPadding ? w.kernel : std::max<std::int64_t>(end - first, 1));
      out[r * outLength + t] = value;
    }
  }
}

template <bool maximum>
void addPool(OpRegistry& registry, const char* kind) {
  registry.add(OpDefinition{kind, 1, 1, 1, [kind](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              const Window w = poolWindow(in[0], attributes, kind);
                              const bool countPadding = attributes.flag("count_padding", false);
                              const std::int64_t rows = in[0][0] * in[0][1];
                              return ops::single(ops::checkedShape(Shape{in[0][0], in[0][1], w.outputs()}, kind),
                                                 [w, countPadding, rows](const OpCall& call) {
                                                   pool1d<maximum>(call.inputs[0]->data(), rows, w, countPadding,
                                                                   call.outputs[0]->data());
                                                 });
                            }});
}

}  // namespace

void registerConvolutionOps(OpRegistry& registry) {
  registry.add(OpDefinition{"conv2d", 2, 3, 1, conv2dPlan});
  registry.add(OpDefinition{"conv_transpose1d", 2, 3, 1, convTransposePlan});
  addPool<true>(registry, "max_pool1d");
  addPool<false>(registry, "avg_pool1d");
}

}  // namespace platform::ml
