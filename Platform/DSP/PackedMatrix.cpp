#include "Platform/DSP/PackedMatrix.hpp"

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/OneDnnSingleThread.hpp"
#include "Platform/DSP/VectorOps.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace platform::dsp {

namespace {

using PackedMatrixDims = dnnl::memory::dims;
using PackedMatrixDataType = dnnl::memory::data_type;

// Result columns per packed block: a multiple of every kernel's width, narrow enough that the
// blocks of a model's usual products (1024 to 4096 columns) go evenly to a few threads, and
// wide enough that each call does plenty of work.
constexpr std::size_t packedMatrixColumnBlock = 256;
// Rows of A below which a part of a split is not cut further, the operations below which a
// part is not worth another thread, and the row count whose kernel decides the packed layout
// (it does not depend on the row count: every kernel asks for the same).
constexpr std::size_t packedMatrixMinimumRows = 16;
constexpr double packedMatrixWorkPerThread = 2e6;
constexpr std::size_t packedMatrixLayoutRows = 64;
// Kernels kept per matrix: one per distinct (rows, block width, activation).
constexpr std::size_t packedMatrixKernelLimit = 64;

dnnl::engine& packedMatrixEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& packedMatrixStream() {
  thread_local dnnl::stream stream(packedMatrixEngine());
  return stream;
}

// A thread's memory for the kernels' scratch, and for A's rows and C's block where they are
// not laid out densely (oneDNN's fast kernels read and write dense rows only): kept and grown
// as needed, so that a steady run allocates nothing and kernels shared by threads hold none.
struct PackedMatrixScratch {
  std::vector<unsigned char> kernel;
  std::vector<float> rowsOfA;
  std::vector<float> blockOfC;

  static PackedMatrixScratch& ofThisThread() {
    thread_local PackedMatrixScratch scratch;
    return scratch;
  }
  void* forKernel(std::size_t bytes) {
    constexpr std::size_t alignment = 64;
    if (kernel.size() < bytes + alignment) kernel.resize(bytes + alignment);
    void* start = kernel.data();
    std::size_t space = kernel.size();
    return std::align(alignment, bytes, start, space);
  }
  static float* floats(std::vector<float>& buffer, std::size_t count) {
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
  }
};

dnnl::memory::dim packedMatrixDimension(std::size_t value) { return static_cast<dnnl::memory::dim>(value); }

void packedMatrixRequireLeading(std::size_t stride, std::size_t rowLength, const char* name) {
  if (stride < rowLength) {
    throw std::invalid_argument(std::string("packed matrix product: ") + name + " " + std::to_string(stride) +
                                " is shorter than its rows of " + std::to_string(rowLength));
  }
}

// A float32 matrix of rows x columns: elements `strides` apart (rows, columns), or in whatever
// layout a kernel asks for.
dnnl::memory::desc packedMatrixStrided(std::size_t rows, std::size_t columns, std::size_t rowStride, std::size_t columnStride) {
  return dnnl::memory::desc({packedMatrixDimension(rows), packedMatrixDimension(columns)}, PackedMatrixDataType::f32,
                            PackedMatrixDims{packedMatrixDimension(rowStride), packedMatrixDimension(columnStride)});
}
dnnl::memory::desc packedMatrixRowMajor(std::size_t rows, std::size_t columns) { return packedMatrixStrided(rows, columns, columns, 1); }
dnnl::memory::desc packedMatrixAnyLayout(std::size_t rows, std::size_t columns) {
  return dnnl::memory::desc({packedMatrixDimension(rows), packedMatrixDimension(columns)}, PackedMatrixDataType::f32,
                            dnnl::memory::format_tag::any);
}

dnnl::primitive_attr packedMatrixAttributes(PackedMatrix::Activation activation) {
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (activation == PackedMatrix::Activation::silu) {
    dnnl::post_ops after;
    after.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);  // x * logistic(1 * x)
    attributes.set_post_ops(after);
  }
  return attributes;
}

}  // namespace

// A product kernel made for one shape: `rows` of A and C, one block width, both dense, and
// what the result goes through.
struct PackedMatrixKernel {
  dnnl::matmul primitive;
  dnnl::memory::desc source, destination, scratch;
};

struct PackedMatrix::State {
  struct Block {
    std::size_t first = 0;
    std::size_t width = 0;
    dnnl::memory weights;
  };
  using Key = std::tuple<std::size_t, std::size_t, Activation>;  // rows, width, activation

  std::size_t k = 0;
  std::size_t n = 0;
  std::vector<float> bias;   // n values, or none
  std::vector<Block> blocks;  // empty when the plain copy is used
  std::vector<float> plain;   // scale * B, k x n, when oneDNN refused the matrix
  mutable std::mutex mutex;
  mutable std::map<Key, std::shared_ptr<const PackedMatrixKernel>> kernels;

  dnnl::matmul::primitive_desc describe(std::size_t rows, std::size_t width, const dnnl::memory::desc& weights,
                                        Activation activation = Activation::none) const {
    const auto source = packedMatrixRowMajor(rows, k);
    const auto destination = packedMatrixRowMajor(rows, width);
    const auto product = bias.empty() ? dnnl::matmul::desc(source, weights, destination)
                                      : dnnl::matmul::desc(source, weights, packedMatrixRowMajor(1, width), destination);
    return {product, packedMatrixAttributes(activation), packedMatrixEngine()};
  }

  // Lays out one block of B (scaled) the way the kernels ask for it.
  void pack(Transpose transposeB, const float* b, std::size_t ldb, float scale, std::size_t first, std::size_t width) {
    const OneDnnSingleThread oneThread;
    auto& engine = packedMatrixEngine();
    const auto layout = describe(packedMatrixLayoutRows, width, packedMatrixAnyLayout(k, width)).weights_desc();
    const bool transposed = transposeB == Transpose::transpose;
    const auto given = transposed ? packedMatrixStrided(k, width, 1, ldb) : packedMatrixStrided(k, width, ldb, 1);
    dnnl::memory source(given, engine, const_cast<float*>(transposed ? b + first * ldb : b + first));
    Block block{first, width, dnnl::memory(layout, engine)};
    dnnl::primitive_attr scaled;
    scaled.set_output_scales(0, {scale});
    dnnl::reorder(dnnl::reorder::primitive_desc(source, block.weights, scaled)).execute(packedMatrixStream(), source, block.weights);
    packedMatrixStream().wait();
    blocks.push_back(std::move(block));
  }

  void copyPlain(Transpose transposeB, const float* b, std::size_t ldb, float scale) {
    plain.resize(k * n);
    for (std::size_t row = 0; row < k; ++row) {
      for (std::size_t column = 0; column < n; ++column) {
        plain[row * n + column] = scale * (transposeB == Transpose::transpose ? b[column * ldb + row] : b[row * ldb + column]);
      }
    }
  }

  std::shared_ptr<const PackedMatrixKernel> kernel(std::size_t rows, const Block& block, Activation activation) const {
    const Key key{rows, block.width, activation};
    std::lock_guard lock(mutex);
    if (auto found = kernels.find(key); found != kernels.end()) return found->second;
    const OneDnnSingleThread oneThread;
    // The fastest kernel for the shape, which asks for the packed layout (that layout does not
    // depend on the row count); should it ask for another, one made for the packed layout.
    const auto& packed = block.weights.get_desc();
    auto made = describe(rows, block.width, packedMatrixAnyLayout(k, block.width), activation);
    if (made.weights_desc() != packed) made = describe(rows, block.width, packed, activation);
    auto kernel = std::make_shared<const PackedMatrixKernel>(
        PackedMatrixKernel{dnnl::matmul(made), made.src_desc(), made.dst_desc(), made.scratchpad_desc()});
    if (kernels.size() >= packedMatrixKernelLimit) kernels.erase(kernels.begin());
    kernels.emplace(key, kernel);
    return kernel;
  }

  // C's block of `rows` rows = A's rows times the block, through dense copies of A's rows and
  // C's block where they are not dense in place.
  void run(const PackedMatrixKernel& kernel, const Block& block, std::size_t rows, const float* a, std::size_t lda, float* c,
           std::size_t ldc) const {
    auto& staging = PackedMatrixScratch::ofThisThread();
    const float* source = a;
    if (lda != k) {
      float* dense = PackedMatrixScratch::floats(staging.rowsOfA, rows * k);
      for (std::size_t row = 0; row < rows; ++row) std::copy_n(a + row * lda, k, dense + row * k);
      source = dense;
    }
    const bool inPlace = ldc == block.width;  // the block is all of C's row
    float* target = inPlace ? c + block.first : PackedMatrixScratch::floats(staging.blockOfC, rows * block.width);
    execute(kernel, block, source, target);
    if (inPlace) return;
    for (std::size_t row = 0; row < rows; ++row) std::copy_n(target + row * block.width, block.width, c + row * ldc + block.first);
  }

  void execute(const PackedMatrixKernel& kernel, const Block& block, const float* a, float* c) const {
    auto& engine = packedMatrixEngine();
    dnnl::memory source(kernel.source, engine, const_cast<float*>(a));
    dnnl::memory destination(kernel.destination, engine, c);
    dnnl::memory scratch(kernel.scratch, engine, PackedMatrixScratch::ofThisThread().forKernel(kernel.scratch.get_size()));
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, source}, {DNNL_ARG_WEIGHTS, block.weights}, {DNNL_ARG_DST, destination}, {DNNL_ARG_SCRATCHPAD, scratch}};
    if (!bias.empty()) {
      arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(packedMatrixRowMajor(1, block.width), engine,
                                                    const_cast<float*>(bias.data() + block.first)));
    }
    const OneDnnSingleThread oneThread;
    kernel.primitive.execute(packedMatrixStream(), arguments);
  }

  void multiplyPlain(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc, Activation activation) const {
    for (std::size_t row = 0; row < m; ++row) {
      float* to = c + row * ldc;
      if (bias.empty()) std::fill(to, to + n, 0.0f);
      else std::copy(bias.begin(), bias.end(), to);
    }
    gemm(Transpose::none, Transpose::none, m, n, k, 1.0f, a, lda, plain.data(), n, 1.0f, c, ldc);
    if (activation != Activation::silu) return;
    for (std::size_t row = 0; row < m; ++row) silu(c + row * ldc, c + row * ldc, n);
  }

  void multiplyPacked(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc, Activation activation) const;
};

void PackedMatrix::State::multiplyPacked(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc,
                                         Activation activation) const {
  // Parts are (block, rows) pairs, block by block, so a thread's run of parts reads few
  // blocks. Rows are cut when blocks alone would not share evenly among the threads.
  const std::size_t threads = ComputeThreads::count();
  const std::size_t byThreads = threads / std::gcd(blocks.size(), threads);
  const std::size_t rowParts = std::clamp<std::size_t>(byThreads, 1, std::max<std::size_t>(1, m / packedMatrixMinimumRows));
  const auto rowsOf = [&](std::size_t part) {
    return std::pair{m * part / rowParts, m * (part + 1) / rowParts};
  };
  // Every kernel is made before the split: a part must not throw.
  std::vector<std::shared_ptr<const PackedMatrixKernel>> kernels(blocks.size() * rowParts);
  for (std::size_t index = 0; index < kernels.size(); ++index) {
    const auto [begin, end] = rowsOf(index % rowParts);
    kernels[index] = kernel(end - begin, blocks[index / rowParts], activation);
  }
  std::exception_ptr failure;
  std::mutex failureMutex;
  const double partWork = 2.0 * static_cast<double>(k) * static_cast<double>(std::min(n, packedMatrixColumnBlock)) *
                          static_cast<double>(m) / static_cast<double>(rowParts);
  const auto grain = static_cast<std::int64_t>(std::ceil(packedMatrixWorkPerThread / std::max(partWork, 1.0)));
  ComputeThreads::split(static_cast<std::int64_t>(kernels.size()), grain, [&](std::int64_t first, std::int64_t last) {
    for (auto index = static_cast<std::size_t>(first); index < static_cast<std::size_t>(last); ++index) {
      const auto [begin, end] = rowsOf(index % rowParts);
      try {
        run(*kernels[index], blocks[index / rowParts], end - begin, a + begin * lda, lda, c + begin * ldc, ldc);
      } catch (...) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

PackedMatrix::PackedMatrix(Transpose transposeB, std::size_t k, std::size_t n, const float* b, std::size_t ldb,
                           const float* bias, float scale)
    : state_(std::make_unique<State>()) {
  packedMatrixRequireLeading(ldb, transposeB == Transpose::transpose ? k : n, "leading dimension of B");
  state_->k = k;
  state_->n = n;
  if (bias) state_->bias.assign(bias, bias + n);
  if (k == 0 || n == 0) return;  // an empty product: the plain path writes the bias alone
  try {
    for (std::size_t first = 0; first < n; first += packedMatrixColumnBlock) {
      state_->pack(transposeB, b, ldb, scale, first, std::min(packedMatrixColumnBlock, n - first));
    }
  } catch (const dnnl::error&) {
    state_->blocks.clear();
    state_->copyPlain(transposeB, b, ldb, scale);
  }
}

PackedMatrix::~PackedMatrix() = default;

std::size_t PackedMatrix::rows() const noexcept { return state_->k; }

std::size_t PackedMatrix::columns() const noexcept { return state_->n; }

void PackedMatrix::multiply(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc, Activation activation) const {
  packedMatrixRequireLeading(lda, state_->k, "leading dimension of A");
  packedMatrixRequireLeading(ldc, state_->n, "leading dimension of C");
  if (m == 0 || state_->n == 0) return;
  if (state_->blocks.empty()) {
    state_->multiplyPlain(a, m, lda, c, ldc, activation);
    return;
  }
  state_->multiplyPacked(a, m, lda, c, ldc, activation);
}

}  // namespace platform::dsp
