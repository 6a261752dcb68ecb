#include "Platform/DSP/PackedMatrix.hpp"

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/OneDnnArgumentMemory.hpp"
#include "Platform/DSP/OneDnnSingleThread.hpp"
#include "Platform/DSP/PanelProduct.hpp"
#include "Platform/DSP/VectorOps.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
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
// Where the kernel for the packed layout cannot take its row count at run time, products go
// through kernels of fixed heights: A's rows in runs of `packedMatrixChunkRows`, and the rest
// padded up to a multiple of `packedMatrixRowGranule` (so at most 7 rows are computed in vain,
// and a matrix makes at most 16 heights of kernel, however many row counts it meets). Parts of
// a split start on whole granules.
constexpr std::size_t packedMatrixChunkRows = 128;
constexpr std::size_t packedMatrixRowGranule = 8;
constexpr std::size_t packedMatrixHeights = packedMatrixChunkRows / packedMatrixRowGranule;
// Products of at most this many rows read the packed weights directly (PanelProduct), all the
// rows in one pass over the weights, rather than through oneDNN's kernel, which cost 1.5 to 3
// times as much at two and four rows here.
constexpr std::size_t packedMatrixPanelRows = 4;
// Columns of the packed layout per piece of such a product, the unit of its split over the
// compute threads, so that no two threads read one cache line (nor one pair of lines, which
// processors fetch together): a whole panel where panels are 64 columns or narrower (each
// thread then streams its panels front to back); 32 columns, 128 bytes of every row, of wider
// panels, narrow enough that the products of 640 and 1024 columns share out evenly among four
// threads (64 columns and 512 KB a thread left them on two or three, or one thread with twice
// the others' share: a transducer decoding step on four threads ran 5% slower).
constexpr std::size_t packedMatrixWholePanelColumns = 64;
constexpr std::size_t packedMatrixStripColumns = 32;
// The bytes of weights below which a share is not worth another thread: a split inside a
// prediction's Ready scope cost 0.5 us on four threads here (empty parts, the workers
// spinning), while one thread took 2.5 us over 256 KB of weights in the caches (640 x 128 to
// 640 x 640 on one thread: 100 to 150 GB/s) and 7 us over 256 KB from memory (35 GB/s), so a
// share of 256 KB pays for its split five times over even from the caches. Each thread's
// share goes as a few pieces where strips are whole panels, claimed one at a time, so that a
// worker still waking after a pause, or one whose processor is taken by another program, holds
// the product up by a piece rather than by its whole share. Strips of wider panels go one share
// a thread: pieces would cut the rows each thread reads into narrower stretches (640 x 2560 in
// plain rows on four threads ran at 0.85 of the speed in four pieces a thread).
constexpr double packedMatrixBytesPerThread = 256.0 * 1024.0;
constexpr std::int64_t packedMatrixPiecesPerThread = 4;
// oneDNN memory objects a thread keeps for each argument of its calls (their descriptions
// differ by row count and shape; past this many the least recently used is replaced).
constexpr std::size_t packedMatrixThreadMemories = 32;

// The engine lives as long as the process: threads' memory objects and streams, destroyed as
// their threads end (a compute thread may end after static objects are gone), refer to it.
dnnl::engine& packedMatrixEngine() {
  static auto* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

dnnl::stream& packedMatrixStream() {
  thread_local dnnl::stream stream(packedMatrixEngine());
  return stream;
}

// A thread's memory for the kernels' scratch, and for A's rows and C's block where a kernel
// needs them laid out densely; and the oneDNN memory objects its calls hand to the kernels.
// Kept and grown as needed, so that a steady run allocates nothing and kernels shared by
// threads hold none.
class PackedMatrixThreadMemory {
 public:
  static PackedMatrixThreadMemory& ofThisThread() {
    thread_local PackedMatrixThreadMemory memory;
    return memory;
  }
  PackedMatrixThreadMemory() = default;
  PackedMatrixThreadMemory(const PackedMatrixThreadMemory&) = delete;
  PackedMatrixThreadMemory& operator=(const PackedMatrixThreadMemory&) = delete;

  OneDnnArgumentMemory& arguments() { return arguments_; }

  void* forKernel(std::size_t bytes) {
    constexpr std::size_t alignment = 64;
    if (kernel_.size() < bytes + alignment) kernel_.resize(bytes + alignment);
    void* start = kernel_.data();
    std::size_t space = kernel_.size();
    return std::align(alignment, bytes, start, space);
  }
  float* rowsOfA(std::size_t count) { return floats(rowsOfA_, count); }
  float* blockOfC(std::size_t count) { return floats(blockOfC_, count); }

 private:
  static float* floats(std::vector<float>& buffer, std::size_t count) {
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
  }

  OneDnnArgumentMemory arguments_{packedMatrixEngine().get(), packedMatrixThreadMemories};
  std::vector<unsigned char> kernel_;
  std::vector<float> rowsOfA_, blockOfC_;
};

dnnl::memory::dim packedMatrixDimension(std::size_t value) { return static_cast<dnnl::memory::dim>(value); }

void packedMatrixRequireLeading(std::size_t stride, std::size_t rowLength, const char* name) {
  if (stride < rowLength) {
    throw std::invalid_argument(std::string("packed matrix product: ") + name + " " + std::to_string(stride) +
                                " is shorter than its rows of " + std::to_string(rowLength));
  }
}

// A float32 matrix of rows x columns: rows `rowStride` apart, or in whatever layout a kernel
// asks for. DNNL_RUNTIME_DIM_VAL stands for a row count (and row stride) given per call.
dnnl::memory::desc packedMatrixRows(dnnl::memory::dim rows, std::size_t columns, dnnl::memory::dim rowStride) {
  return dnnl::memory::desc({rows, packedMatrixDimension(columns)}, PackedMatrixDataType::f32, PackedMatrixDims{rowStride, 1});
}
dnnl::memory::desc packedMatrixRowMajor(std::size_t rows, std::size_t columns) {
  return packedMatrixRows(packedMatrixDimension(rows), columns, packedMatrixDimension(columns));
}
dnnl::memory::desc packedMatrixAnyLayout(std::size_t rows, std::size_t columns) {
  return dnnl::memory::desc({packedMatrixDimension(rows), packedMatrixDimension(columns)}, PackedMatrixDataType::f32,
                            dnnl::memory::format_tag::any);
}

dnnl_memory_desc_t packedMatrixRowsOf(std::size_t rows, std::size_t columns, std::size_t rowStride) {
  dnnl_memory_desc_t description;
  const dnnl_dims_t dims{packedMatrixDimension(rows), packedMatrixDimension(columns)};
  const dnnl_dims_t strides{packedMatrixDimension(rowStride), 1};
  dnnl_memory_desc_init_by_strides(&description, 2, dims, dnnl_f32, strides);
  return description;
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

// A stretch of the packed weights that reads as a row-major k x `columns` matrix, rows
// `rowStride` floats apart, giving C's columns from `column` on; and whether it is the whole
// of its panel.
struct PackedMatrixStrip {
  const float* first = nullptr;
  std::size_t rowStride = 0;
  std::size_t columns = 0;
  std::size_t column = 0;
  bool wholePanel = false;
};

// The strips of one packed block, for the layouts whose columns run contiguously in panels: the
// plain one (one panel, rows apart by the first stride), columns blocked by b (a panel per b
// columns, rows b apart within it, or any stride apart), and rows blocked by a inside
// such panels when a block of a rows is exactly a panel's a rows (the rows then run b apart
// throughout). Empty for any other layout; padded columns are never part of a strip.
std::vector<PackedMatrixStrip> packedMatrixStrips(const dnnl::memory& weights, std::size_t column, std::size_t width) {
  const dnnl_memory_desc_t& d = weights.get_desc().data;
  if (d.ndims != 2 || d.data_type != dnnl_f32 || d.format_kind != dnnl_blocked || d.offset0 != 0) return {};
  const auto& blocking = d.format_desc.blocking;
  std::size_t panel = 0, rowStride = 0, panelStride = 0;
  if (blocking.inner_nblks == 0 && blocking.strides[1] == 1) {
    panel = width;
    rowStride = static_cast<std::size_t>(blocking.strides[0]);
  } else if (blocking.inner_nblks == 1 && blocking.inner_idxs[0] == 1) {
    panel = static_cast<std::size_t>(blocking.inner_blks[0]);
    rowStride = static_cast<std::size_t>(blocking.strides[0]);
    panelStride = static_cast<std::size_t>(blocking.strides[1]);
  } else if (blocking.inner_nblks == 2 && blocking.inner_idxs[0] == 0 && blocking.inner_idxs[1] == 1 &&
             blocking.strides[0] == blocking.inner_blks[0] * blocking.inner_blks[1]) {
    panel = static_cast<std::size_t>(blocking.inner_blks[1]);
    rowStride = panel;
    panelStride = static_cast<std::size_t>(blocking.strides[1]);
  } else {
    return {};
  }
  const auto* data = static_cast<const float*>(weights.get_data_handle());
  const std::size_t piece = panel <= packedMatrixWholePanelColumns ? panel : packedMatrixStripColumns;
  std::vector<PackedMatrixStrip> strips;
  for (std::size_t start = 0; start < width; start += panel) {
    const float* panelData = data + (start / panel) * panelStride;
    for (std::size_t offset = 0; offset < std::min(panel, width - start); offset += piece) {
      const std::size_t columns = std::min({piece, panel - offset, width - start - offset});
      strips.push_back({panelData + offset, rowStride, columns, column + start + offset, piece == panel});
    }
  }
  return strips;
}

}  // namespace

// A product kernel for one block width and activation, made for a fixed row count or for the
// row count and strides given at each call, with the descriptions its arguments must have
// (those of A and C hold no row count in the second case), and whether it is oneDNN's
// reference code (slow, but it takes every layout and row count).
struct PackedMatrixKernel {
  dnnl::matmul primitive;
  dnnl_memory_desc_t source, destination, scratch;
  bool reference;
};

struct PackedMatrix::State {
  struct Block {
    std::size_t first = 0;
    std::size_t width = 0;
    std::size_t shape = 0;  // 0 for a full block, 1 for a narrower last one: kernels are per shape
    dnnl::memory weights;
    dnnl::memory bias;  // over this block's part of `bias`, or empty
  };

  std::size_t k = 0;
  std::size_t n = 0;
  std::vector<float> bias;    // n values, or none
  std::vector<Block> blocks;  // empty when the plain copy is used
  std::vector<float> plain;   // scale * B, k x n, when oneDNN refused the matrix
  std::vector<PackedMatrixStrip> strips;  // the packed weights as strips, or none
  std::int64_t piecesPerThread = 1;       // of a one-row product's share of the strips
  // Whether the kernels for the packed layout take the row count at run time; else kernels
  // are per height.
  bool anyRows = false;
  // Kernels by activation, block shape and height (one height when `anyRows`), made when first
  // needed (see kernel()) and kept for the matrix's life.
  static constexpr std::size_t kernelSlots = 2 * 2 * packedMatrixHeights;
  mutable std::array<std::atomic<const PackedMatrixKernel*>, kernelSlots> kernels{};
  mutable std::mutex making;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (auto& slot : kernels) delete slot.load(std::memory_order_relaxed);
  }

  // A product of `rows` rows (or, given DNNL_RUNTIME_DIM_VAL, of a row count and row strides
  // given at each call; else dense rows) by a block of `width` columns laid out as `weights`.
  dnnl::matmul::primitive_desc describe(dnnl::memory::dim rows, std::size_t width, const dnnl::memory::desc& weights,
                                        Activation activation) const {
    const bool anyCount = rows == DNNL_RUNTIME_DIM_VAL;
    const auto source = packedMatrixRows(rows, k, anyCount ? rows : packedMatrixDimension(k));
    const auto destination = packedMatrixRows(rows, width, anyCount ? rows : packedMatrixDimension(width));
    const auto product = bias.empty() ? dnnl::matmul::desc(source, weights, destination)
                                      : dnnl::matmul::desc(source, weights, packedMatrixRowMajor(1, width), destination);
    return {product, packedMatrixAttributes(activation), packedMatrixEngine()};
  }

  // Lays out one block of B (scaled) the way the kernels ask for it, or as `chosen` says.
  void pack(Transpose transposeB, const float* b, std::size_t ldb, float scale, std::size_t first, std::size_t width,
            Layout chosen) {
    const OneDnnSingleThread oneThread;
    auto& engine = packedMatrixEngine();
    const auto layout =
        chosen == Layout::panelsOf64
            ? dnnl::memory::desc({packedMatrixDimension(k), packedMatrixDimension(width)}, PackedMatrixDataType::f32,
                                 dnnl::memory::format_tag::BA16a64b)
            : describe(packedMatrixDimension(packedMatrixLayoutRows), width, packedMatrixAnyLayout(k, width), Activation::none)
                  .weights_desc();
    const bool transposed = transposeB == Transpose::transpose;
    const auto given = transposed ? dnnl::memory::desc({packedMatrixDimension(k), packedMatrixDimension(width)}, PackedMatrixDataType::f32,
                                                       PackedMatrixDims{1, packedMatrixDimension(ldb)})
                                  : packedMatrixRows(packedMatrixDimension(k), width, packedMatrixDimension(ldb));
    dnnl::memory source(given, engine, const_cast<float*>(transposed ? b + first * ldb : b + first));
    Block block{first, width, first == 0 || width == packedMatrixColumnBlock ? 0u : 1u, dnnl::memory(layout, engine), {}};
    dnnl::primitive_attr scaled;
    scaled.set_output_scales(0, {scale});
    dnnl::reorder(dnnl::reorder::primitive_desc(source, block.weights, scaled)).execute(packedMatrixStream(), source, block.weights);
    packedMatrixStream().wait();
    if (!bias.empty()) block.bias = dnnl::memory(packedMatrixRowMajor(1, width), engine, bias.data() + first);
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

  // Reads the packed layout: strips for the row-by-row products, and whether the kernels for
  // it take their row count at run time (a kernel that does, and is not oneDNN's reference
  // code, serves every row count without a kernel per count).
  void survey(bool allowAnyRows) {
    for (const Block& block : blocks) {
      auto more = packedMatrixStrips(block.weights, block.first, block.width);
      if (more.empty()) {
        strips.clear();
        break;
      }
      strips.insert(strips.end(), more.begin(), more.end());
    }
    const bool wholePanels = std::all_of(strips.begin(), strips.end(), [](const PackedMatrixStrip& strip) { return strip.wholePanel; });
    piecesPerThread = wholePanels ? packedMatrixPiecesPerThread : 1;
    if (!allowAnyRows) return;
    try {
      auto made = make(blocks.front(), DNNL_RUNTIME_DIM_VAL, Activation::none);
      if (made->reference) return;
      anyRows = true;
      kernels[slotOf(blocks.front(), 0, Activation::none)].store(made.release(), std::memory_order_release);
    } catch (const dnnl::error&) {
      // no kernel for the packed layout takes its row count at run time: kernels per height
    }
  }

  static std::size_t heightIndex(std::size_t height) { return height / packedMatrixRowGranule - 1; }
  std::size_t slotOf(const Block& block, std::size_t height, Activation activation) const {
    const std::size_t heights = anyRows ? 0 : heightIndex(height);
    return (static_cast<std::size_t>(activation == Activation::silu) * 2 + block.shape) * packedMatrixHeights + heights;
  }

  // A kernel for `rows` rows (DNNL_RUNTIME_DIM_VAL: any row count) of `block`'s shape.
  std::unique_ptr<PackedMatrixKernel> make(const Block& block, dnnl::memory::dim rows, Activation activation) const {
    const OneDnnSingleThread oneThread;
    // The fastest kernel for the shape, which asks for the packed layout (that layout does not
    // depend on the row count); should it ask for another, one made for the packed layout.
    const auto& packed = block.weights.get_desc();
    auto made = describe(rows, block.width, packedMatrixAnyLayout(k, block.width), activation);
    if (made.weights_desc() != packed) made = describe(rows, block.width, packed, activation);
    const bool reference = std::string(made.impl_info_str()).rfind("ref", 0) == 0;
    return std::make_unique<PackedMatrixKernel>(PackedMatrixKernel{
        dnnl::matmul(made), made.src_desc().data, made.dst_desc().data, made.scratchpad_desc().data, reference});
  }

  // The kernel for `height` rows of `block` (any height when `anyRows`), made on first use.
  // Lookups take no lock; making one takes the matrix's lock, so that threads needing the same
  // new kernel make it once (the others wait for it, and threads using kernels already made do
  // not wait at all), and so that oneDNN describes one kernel at a time (ThreadSanitizer
  // reports kernels described at once on two threads, oneDNN's own hand-offs being invisible to
  // it).
  const PackedMatrixKernel& kernel(const Block& block, std::size_t height, Activation activation) const {
    auto& slot = kernels[slotOf(block, height, activation)];
    if (const auto* found = slot.load(std::memory_order_acquire)) return *found;
    std::lock_guard lock(making);
    if (const auto* found = slot.load(std::memory_order_relaxed)) return *found;
    auto made = make(block, anyRows ? DNNL_RUNTIME_DIM_VAL : packedMatrixDimension(height), activation);
    slot.store(made.get(), std::memory_order_release);
    return *made.release();
  }

  // The heights of kernel that `rows` rows go through: whole chunks, then the rest rounded up.
  template <typename Each>
  static void forEachChunk(std::size_t rows, Each each) {
    std::size_t begin = 0;
    for (; begin + packedMatrixChunkRows <= rows; begin += packedMatrixChunkRows) each(begin, packedMatrixChunkRows, packedMatrixChunkRows);
    if (begin == rows) return;
    const std::size_t rest = rows - begin;
    each(begin, rest, (rest + packedMatrixRowGranule - 1) / packedMatrixRowGranule * packedMatrixRowGranule);
  }

  // Makes every kernel that `rows` rows of each block will need, before a split: a part must
  // not throw.
  void prepare(std::size_t rows, Activation activation) const {
    for (const Block& block : blocks) {
      if (anyRows) {
        kernel(block, 0, activation);
      } else {
        forEachChunk(rows, [&](std::size_t, std::size_t, std::size_t height) { kernel(block, height, activation); });
      }
    }
  }

  // C's block of `rows` rows = A's rows times the block; false when oneDNN failed.
  bool run(const Block& block, std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc,
           Activation activation) const {
    if (anyRows) {
      const auto& made = kernel(block, 0, activation);
      return execute(made, block, packedMatrixRowsOf(rows, k, lda), a, packedMatrixRowsOf(rows, block.width, ldc), c + block.first);
    }
    bool done = true;
    forEachChunk(rows, [&](std::size_t begin, std::size_t count, std::size_t height) {
      if (done) done = runChunk(kernel(block, height, activation), block, count, height, a + begin * lda, lda, c + begin * ldc, ldc);
    });
    return done;
  }

  // `count` rows through a kernel of `height` rows, through dense copies of A's rows and C's
  // block where they are not dense in place or the count falls short of the height (the rows
  // past it are zero and their results are dropped).
  bool runChunk(const PackedMatrixKernel& made, const Block& block, std::size_t count, std::size_t height, const float* a,
                std::size_t lda, float* c, std::size_t ldc) const {
    auto& memory = PackedMatrixThreadMemory::ofThisThread();
    const float* source = a;
    if (lda != k || count != height) {
      float* dense = memory.rowsOfA(height * k);
      for (std::size_t row = 0; row < count; ++row) std::copy_n(a + row * lda, k, dense + row * k);
      std::fill(dense + count * k, dense + height * k, 0.0f);
      source = dense;
    }
    const bool inPlace = ldc == block.width && count == height;  // the block is all of C's row
    float* target = inPlace ? c + block.first : memory.blockOfC(height * block.width);
    if (!execute(made, block, made.source, source, made.destination, target)) return false;
    if (inPlace) return true;
    for (std::size_t row = 0; row < count; ++row) std::copy_n(target + row * block.width, block.width, c + row * ldc + block.first);
    return true;
  }

  bool execute(const PackedMatrixKernel& made, const Block& block, const dnnl_memory_desc_t& sourceLayout, const float* a,
               const dnnl_memory_desc_t& destinationLayout, float* c) const {
    using Argument = OneDnnArgumentMemory::Argument;
    auto& memory = PackedMatrixThreadMemory::ofThisThread();
    auto& objects = memory.arguments();
    std::array<dnnl_exec_arg_t, 5> arguments{{
        {DNNL_ARG_SRC, objects.over(Argument::source, sourceLayout, const_cast<float*>(a))},
        {DNNL_ARG_WEIGHTS, block.weights.get()},
        {DNNL_ARG_DST, objects.over(Argument::destination, destinationLayout, c)},
        {DNNL_ARG_SCRATCHPAD,
         objects.over(Argument::scratchpad, made.scratch, memory.forKernel(dnnl_memory_desc_get_size(&made.scratch)))},
        {DNNL_ARG_BIAS, bias.empty() ? nullptr : block.bias.get()},
    }};
    for (const auto& argument : arguments) {
      if (argument.arg != DNNL_ARG_BIAS && !argument.memory) return false;
    }
    const int count = bias.empty() ? 4 : 5;
    const OneDnnSingleThread oneThread;
    return dnnl_primitive_execute(made.primitive.get(), packedMatrixStream().get(), count, arguments.data()) == dnnl_success;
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

  // C's columns of one strip: the bias laid in first and the product added onto it.
  void runStrip(const PackedMatrixStrip& strip, std::size_t columns, const float* a, std::size_t m, std::size_t lda, float* c,
                std::size_t ldc, Activation activation) const {
    float* y = c + strip.column;
    for (std::size_t row = 0; row < m; ++row) {
      if (bias.empty()) std::fill_n(y + row * ldc, columns, 0.0f);
      else std::copy_n(bias.data() + strip.column, columns, y + row * ldc);
    }
    panelProduct(m, k, columns, a, lda, strip.first, strip.rowStride, y, ldc);
    if (activation != Activation::silu) return;
    for (std::size_t row = 0; row < m; ++row) silu(y + row * ldc, y + row * ldc, columns);
  }

  void multiplyByRows(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc, Activation activation) const;
  void multiplyPacked(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc, Activation activation) const;
};

void PackedMatrix::State::multiplyByRows(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc,
                                         Activation activation) const {
  const double stripBytes = static_cast<double>(k * n * sizeof(float)) / static_cast<double>(strips.size());
  const auto grain = static_cast<std::int64_t>(std::ceil(packedMatrixBytesPerThread / std::max(stripBytes, 1.0)));
  const auto total = static_cast<std::int64_t>(strips.size());
  ComputeThreads::splitInPieces(total, grain, piecesPerThread, [&](std::int64_t first, std::int64_t last) {
    // Strips next to each other in one panel go as one, so a thread streams whole rows.
    for (auto index = static_cast<std::size_t>(first); index < static_cast<std::size_t>(last);) {
      const PackedMatrixStrip& strip = strips[index];
      std::size_t columns = strip.columns;
      for (++index; index < static_cast<std::size_t>(last); ++index) {
        const PackedMatrixStrip& next = strips[index];
        if (next.first != strip.first + columns || next.rowStride != strip.rowStride || next.column != strip.column + columns) break;
        columns += next.columns;
      }
      runStrip(strip, columns, a, m, lda, c, ldc, activation);
    }
  });
}

void PackedMatrix::State::multiplyPacked(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc,
                                         Activation activation) const {
  // Parts are (block, rows) pairs, block by block, so a thread's run of parts reads few
  // blocks. Rows are cut when blocks alone would not share evenly among the threads.
  const std::size_t threads = ComputeThreads::count();
  const std::size_t byThreads = threads / std::gcd(blocks.size(), threads);
  const std::size_t rowParts = std::clamp<std::size_t>(byThreads, 1, std::max<std::size_t>(1, m / packedMatrixMinimumRows));
  const auto rowsOf = [&](std::size_t part) {
    const auto edge = [&](std::size_t at) {
      return at == rowParts ? m : std::min(m, m * at / rowParts / packedMatrixRowGranule * packedMatrixRowGranule);
    };
    return std::pair{edge(part), edge(part + 1)};
  };
  // Every kernel is made before the split: a part must not throw.
  for (std::size_t part = 0; part < rowParts; ++part) {
    const auto [begin, end] = rowsOf(part);
    if (end > begin) prepare(end - begin, activation);
  }
  std::atomic<bool> failed{false};
  const double partWork = 2.0 * static_cast<double>(k) * static_cast<double>(std::min(n, packedMatrixColumnBlock)) *
                          static_cast<double>(m) / static_cast<double>(rowParts);
  const auto grain = static_cast<std::int64_t>(std::ceil(packedMatrixWorkPerThread / std::max(partWork, 1.0)));
  const auto parts = static_cast<std::int64_t>(blocks.size() * rowParts);
  ComputeThreads::split(parts, grain, [&](std::int64_t first, std::int64_t last) {
    for (auto index = static_cast<std::size_t>(first); index < static_cast<std::size_t>(last); ++index) {
      const auto [begin, end] = rowsOf(index % rowParts);
      if (end == begin) continue;
      try {
        if (!run(blocks[index / rowParts], end - begin, a + begin * lda, lda, c + begin * ldc, ldc, activation)) failed = true;
      } catch (...) {
        failed = true;  // the staging buffers could not grow
      }
    }
  });
  if (failed) throw std::runtime_error("packed matrix product: oneDNN's kernel failed on " + std::to_string(m) + " rows of " + std::to_string(k) + " x " + std::to_string(n));
}

PackedMatrix::PackedMatrix(Transpose transposeB, std::size_t k, std::size_t n, const float* b, std::size_t ldb,
                           const float* bias, float scale, RowKernels kernels, Layout layout)
    : state_(std::make_unique<State>()) {
  packedMatrixRequireLeading(ldb, transposeB == Transpose::transpose ? k : n, "leading dimension of B");
  state_->k = k;
  state_->n = n;
  if (bias) state_->bias.assign(bias, bias + n);
  if (k == 0 || n == 0) return;  // an empty product: the plain path writes the bias alone
  try {
    for (std::size_t first = 0; first < n; first += packedMatrixColumnBlock) {
      state_->pack(transposeB, b, ldb, scale, first, std::min(packedMatrixColumnBlock, n - first), layout);
    }
  } catch (const dnnl::error&) {
    state_->blocks.clear();
    state_->copyPlain(transposeB, b, ldb, scale);
    return;
  }
  state_->survey(kernels == RowKernels::fastest);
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
  } else if (m <= packedMatrixPanelRows && !state_->strips.empty()) {
    state_->multiplyByRows(a, m, lda, c, ldc, activation);
  } else {
    state_->multiplyPacked(a, m, lda, c, ldc, activation);
  }
}

}  // namespace platform::dsp
