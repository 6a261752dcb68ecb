// Multiplies activations through weights laid out once (PackedMatrix), in shapes, options and
// values taken from the input, and checks every value of every product against its sum written
// out in double; and that nothing past C's columns, nor any row past the product's, is written.
// Sizes lean to the edges of the kernels: the 256-column blocks, the strips of the few-row
// products, the fixed heights' granules and runs. An input may interleave products through two
// or three matrices on one thread at different row counts, as a model's layers do, so that the
// memory each thread keeps for its oneDNN calls serves several matrices and shapes at once.
// That memory also carries over from input to input, as it does from prediction to prediction:
// a fault that needs it full of earlier shapes is found far sooner so than with a fresh thread
// per input, but its saved input may need the inputs run before it to fail again.
//
// Input: [threads] [matrices] [products], then per matrix [k:2] [n:2] [options] [scale], then
// per product [matrix and activation] [rows:2] [paddings of A and C]; the bytes left are the
// values of B, the bias and A, taken over again (varied) when they run out.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/PackedMatrix.hpp"
#include "tests/support/ProductTolerance.hpp"

namespace {

using platform::dsp::ComputeThreads;
using platform::dsp::PackedMatrix;
using platform::dsp::Transpose;

constexpr std::size_t kMaxDimension = 600;
constexpr std::size_t kMaxRows = 300;
constexpr std::size_t kMaxPadding = 8;
// Sizes on and either side of the kernels' edges, picked more often than the others.
constexpr std::size_t kEdgeDimensions[] = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 511, 512, 513};
constexpr std::size_t kEdgeRows[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 64, 127, 128, 129, 136, 255, 256, 257};
constexpr float kScales[] = {1.0f, 0.5f, 2.0f, -1.0f, 0.1f, 1.5f, -0.25f, 3.0f};
// Terms of the sums written out per input (rows x k x n over its products), so that one input
// runs in milliseconds: a product's rows are cut to fit, and one that cannot fit a row ends it.
constexpr std::size_t kTermBudget = std::size_t(1) << 22;
// What the padding of A, B and C, and the row past C's, hold: a product that reads it comes out
// far off, one that writes it shows.
constexpr float kMarker = 12345.0f;

// Takes the input's bytes from the front; zeros once they run out.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> input) : input_(input) {}

  std::uint8_t next() { return at_ < input_.size() ? input_[at_++] : 0; }
  std::uint16_t next16() {
    const std::uint16_t low = next();
    return static_cast<std::uint16_t>(low | next() << 8);
  }
  // An odd first byte picks one of `edges`, else any size from 1 to `limit`.
  std::size_t size(std::span<const std::size_t> edges, std::size_t limit) {
    const std::uint16_t value = next16();
    return value & 1 ? edges[(value >> 1) % edges.size()] : 1 + (value >> 1) % limit;
  }
  std::span<const std::uint8_t> rest() const { return input_.subspan(std::min(at_, input_.size())); }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
};

// The operands' values: the given bytes as multiples of 1/128 in [-1, 1), over and over, shifted
// on each pass so that long operands do not repeat; finite and bounded whatever the input.
class Values {
 public:
  explicit Values(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // `count` values, each row of `rowLength` followed by `padding` markers.
  std::vector<float> rows(std::size_t count, std::size_t rowLength, std::size_t padding) {
    std::vector<float> values(count * (rowLength + padding), kMarker);
    for (std::size_t row = 0; row < count; ++row) {
      for (std::size_t column = 0; column < rowLength; ++column) values[row * (rowLength + padding) + column] = next();
    }
    return values;
  }

 private:
  float next() {
    const std::size_t size = std::max<std::size_t>(bytes_.size(), 1);
    const std::uint8_t given = bytes_.empty() ? 0 : bytes_[at_ % size];
    const auto byte = static_cast<std::uint8_t>(given + at_ / size * 97);
    ++at_;
    return static_cast<float>(byte - 128) / 128.0f;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct MatrixShape {
  std::size_t k, n, padB;
  bool transposed, biased;
  float scale;
  PackedMatrix::RowKernels kernels;

  static MatrixShape read(Bytes& bytes) {
    const std::size_t k = bytes.size(kEdgeDimensions, kMaxDimension);
    const std::size_t n = bytes.size(kEdgeDimensions, kMaxDimension);
    const std::uint8_t options = bytes.next();
    const float scale = kScales[bytes.next() % std::size(kScales)];
    return {k, n, (options >> 3) % (kMaxPadding + 1), (options & 1) != 0, (options & 2) != 0, scale,
            options & 4 ? PackedMatrix::RowKernels::fixedHeights : PackedMatrix::RowKernels::fastest};
  }
};

struct ProductShape {
  std::size_t matrix, rows, padA, padC;
  PackedMatrix::Activation activation;

  static ProductShape read(Bytes& bytes, std::size_t matrices) {
    const std::uint8_t choice = bytes.next();
    const std::size_t rows = bytes.size(kEdgeRows, kMaxRows);
    const std::uint8_t padding = bytes.next();
    return {(choice >> 1) % matrices, rows, (padding & 15) % (kMaxPadding + 1), (padding >> 4) % (kMaxPadding + 1),
            choice & 1 ? PackedMatrix::Activation::silu : PackedMatrix::Activation::none};
  }
};

// One matrix of weights: as given, packed, and scaled in double for the sums written out, with
// the magnitudes of those values.
struct Weights {
  MatrixShape shape;
  std::vector<float> bias;
  std::vector<double> scaled, magnitudes;  // scale * B and |scale * B|, k x n, row-major
  std::unique_ptr<PackedMatrix> packed;

  Weights(const MatrixShape& s, Values& values) : shape(s) {
    const std::size_t stored = s.transposed ? s.n : s.k, rowLength = s.transposed ? s.k : s.n, ldb = rowLength + s.padB;
    const std::vector<float> b = values.rows(stored, rowLength, s.padB);
    if (s.biased) bias = values.rows(1, s.n, 0);
    scaled.resize(s.k * s.n);
    magnitudes.resize(s.k * s.n);
    for (std::size_t i = 0; i < s.k; ++i) {
      for (std::size_t j = 0; j < s.n; ++j) {
        const std::size_t at = i * s.n + j;
        scaled[at] = double(s.scale) * (s.transposed ? b[j * ldb + i] : b[i * ldb + j]);
        magnitudes[at] = std::fabs(scaled[at]);
      }
    }
    packed = std::make_unique<PackedMatrix>(s.transposed ? Transpose::transpose : Transpose::none, s.k, s.n, b.data(), ldb,
                                            s.biased ? bias.data() : nullptr, s.scale, s.kernels);
  }
};

// A product written out in double, m x n, and the sums of its terms' magnitudes (and the
// bias's), which its rounding in float32 grows with. BLAS's double product takes the sums: a
// loop here would be instrumented for the fuzzer's coverage at every term, and cost most of an
// input's time.
struct Expected {
  std::vector<double> values, magnitudes;

  Expected(const Weights& weights, const std::vector<float>& a, std::size_t rows, std::size_t lda)
      : values(rows * weights.shape.n), magnitudes(rows * weights.shape.n) {
    const std::size_t k = weights.shape.k, n = weights.shape.n;
    std::vector<double> rowsOfA(rows * k), magnitudesOfA(rows * k);
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t i = 0; i < k; ++i) {
        rowsOfA[row * k + i] = a[row * lda + i];
        magnitudesOfA[row * k + i] = std::fabs(rowsOfA[row * k + i]);
      }
      for (std::size_t j = 0; j < n && weights.shape.biased; ++j) {
        values[row * n + j] = weights.bias[j];
        magnitudes[row * n + j] = std::fabs(weights.bias[j]);
      }
    }
    sum(rows, k, n, rowsOfA, weights.scaled, values);
    sum(rows, k, n, magnitudesOfA, weights.magnitudes, magnitudes);
  }

  // c (m x n) += a (m x k) times b (k x n), all dense.
  static void sum(std::size_t m, std::size_t k, std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                  std::vector<double>& c) {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0,
                a.data(), static_cast<int>(k), b.data(), static_cast<int>(n), 1.0, c.data(), static_cast<int>(n));
  }
};

// What a failed check prints before it aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const Weights& weights, const ProductShape& product, std::size_t row, std::size_t column, float got,
                       double want, double tolerance) {
  const MatrixShape& s = weights.shape;
  std::fprintf(stderr,
               "packed product of %zu rows x %zu x %zu%s%s, scale %g, B padded by %zu, %s, %s, %zu threads, A padded by %zu, "
               "C by %zu: row %zu column %zu is %.9g, want %.9g within %.3g\n",
               product.rows, s.k, s.n, s.transposed ? ", B transposed" : "", s.biased ? ", with bias" : "", double(s.scale), s.padB,
               s.kernels == PackedMatrix::RowKernels::fixedHeights ? "kernels of fixed heights" : "fastest kernels",
               product.activation == PackedMatrix::Activation::silu ? "through SiLU" : "no activation", ComputeThreads::count(),
               product.padA, product.padC, row, column, double(got), want, tolerance);
  std::abort();
}

// Checks C (the product's rows and one past them, rows `ldc` apart) against the sums written
// out: its columns within each row's tolerance, its padding and the row past it untouched.
void check(const Weights& weights, const ProductShape& product, const Expected& expected, const std::vector<float>& c,
           std::size_t ldc) {
  const std::size_t n = weights.shape.n;
  const bool silu = product.activation == PackedMatrix::Activation::silu;
  for (std::size_t row = 0; row <= product.rows; ++row) {
    for (std::size_t j = 0; j < ldc; ++j) {
      const float got = c[row * ldc + j];
      if (row == product.rows || j >= n) {
        if (got != kMarker) fail(weights, product, row, j, got, kMarker, 0.0);
        continue;
      }
      const double total = expected.values[row * n + j];
      const double tolerance = testing_support::productTolerance(expected.magnitudes[row * n + j]);
      const double want = silu ? testing_support::siluOf(total) : total;
      const double allowed = silu ? testing_support::siluTolerance(tolerance, total) : tolerance;
      if (!(std::fabs(got - want) <= allowed)) fail(weights, product, row, j, got, want, allowed);
    }
  }
}

// Multiplies rows of A through the weights into a C whose padding, and a row past it, hold the
// marker, and checks all of C.
void multiplyAndCheck(const Weights& weights, const ProductShape& product, Values& values) {
  const std::size_t lda = weights.shape.k + product.padA, ldc = weights.shape.n + product.padC;
  const std::vector<float> a = values.rows(product.rows, weights.shape.k, product.padA);
  std::vector<float> c((product.rows + 1) * ldc, kMarker);
  weights.packed->multiply(a.data(), product.rows, lda, c.data(), ldc, product.activation);
  check(weights, product, Expected(weights, a, product.rows, lda), c, ldc);
}

// Multiplies and checks the products in turn, within the budget of terms.
void multiplyAll(const std::vector<Weights>& matrices, std::vector<ProductShape> products, Values& values) {
  std::size_t budget = kTermBudget;
  for (auto& product : products) {
    const Weights& weights = matrices[product.matrix];
    const std::size_t rowTerms = weights.shape.k * weights.shape.n;
    product.rows = std::min(product.rows, budget / rowTerms);
    if (product.rows == 0) return;
    budget -= product.rows * rowTerms;
    multiplyAndCheck(weights, product, values);
  }
}

// Sets the compute threads' count, only when it differs from the count in force: a change
// replaces the pool's threads, too costly for every input. The count in force at the first
// input is restored when the process ends.
void useThreads(std::size_t threads) {
  static const std::size_t earlier = [] {
    const std::size_t count = ComputeThreads::count();
    std::atexit([] { ComputeThreads::setCount(earlier); });
    return count;
  }();
  if (ComputeThreads::count() != threads) ComputeThreads::setCount(threads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes({data, size});
  const std::size_t threads = 1 + bytes.next() % 4;
  const std::size_t matrixCount = 1 + bytes.next() % 3;
  const std::size_t productCount = 1 + bytes.next() % 8;
  std::vector<MatrixShape> matrixShapes;
  for (std::size_t i = 0; i < matrixCount; ++i) matrixShapes.push_back(MatrixShape::read(bytes));
  std::vector<ProductShape> products;
  for (std::size_t i = 0; i < productCount; ++i) products.push_back(ProductShape::read(bytes, matrixCount));

  Values values(bytes.rest());
  std::vector<Weights> matrices;
  matrices.reserve(matrixCount);
  for (const auto& shape : matrixShapes) matrices.emplace_back(shape, values);
  useThreads(threads);
  multiplyAll(matrices, products, values);
  return 0;
}
