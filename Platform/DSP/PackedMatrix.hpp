#pragma once

#include <cstddef>
#include <memory>

#include "Platform/DSP/MatrixProduct.hpp"

namespace platform::dsp {

// A constant right-hand matrix B (k x n) laid out once, with its bias and scale, for the
// products that use it many times: a model's weights, multiplied by each prediction's
// activations. BLAS copies (packs) B into its blocked layout on every call, a large part of
// the cost of a product with a few hundred rows; here oneDNN's matrix-product kernel gets B in
// the layout it asks for, made at construction, and adds the bias as it writes the result. The
// laid-out copy is the only one kept: every row count multiplies through it.
//
// B is kept in column blocks of fixed width, each its own packed matrix, so that the layout
// does not depend on the thread count: a product gives blocks (and, when there are fewer
// blocks than threads, parts of A's rows) to the compute threads (ComputeThreads); each oneDNN
// call runs on the thread that makes it (its OpenMP team is held at one thread). Products
// under a few million operations stay on the calling thread.
//
// A new row count costs no new kernel. Where oneDNN's kernel for the packed layout takes its
// row count at run time (its gemm-based kernel, chosen on processors without AVX-512), one
// kernel per block width and activation serves every count, reading A and writing C in place.
// Elsewhere (its brgemm kernel) A's rows go through kernels of a few fixed heights: runs of 128
// rows, the rest padded up to a multiple of 8 through dense copies. Kernels are made once per
// matrix and found without a lock (made under the matrix's lock, which lookups never take);
// a product allocates nothing of its own once each thread's buffers have grown to its size
// (oneDNN's call allocates a few small objects of its own per block).
//
// Products of one to four rows read the packed layout themselves, as strips of row-major
// matrices (PanelProduct): they read the weights once, in the order they lie in memory, all the
// rows in one pass, where oneDNN's kernel cost 1.5 to 3 times as much. On one thread a one-row
// product runs at 1.0 to 1.4 times the speed of the matrix-vector kernel on a plain copy, in
// 64-column panels and in plain rows alike (the widest, 640 x 8198, bound by memory either way,
// comes off worst). The strips are shared out among the compute threads when there are enough
// weights to pay for the threads, each thread reading whole cache lines of its own. Layouts
// without such strips go through oneDNN.
//
// Immutable after construction apart from the kernels it makes: any number of threads may
// multiply through one PackedMatrix at once. Where oneDNN refuses the matrix, a plain copy is
// multiplied through gemm instead.
class PackedMatrix {
 public:
  // B is k x n with rows `ldb` apart (n x k, the transpose, when `transposeB`); `bias` holds n
  // values, or is null for none; `scale` multiplies the product (folded into the packed copy).
  // Throws std::invalid_argument for a leading dimension shorter than B's stored rows.
  // `kernels` chooses between the two ways of multiplying many rows; tests and benchmarks
  // force `fixedHeights` to reach the way other processors take. `layout` chooses the packed
  // layout: the one the kernels ask for on this processor, or 64-column panels of 16-row blocks
  // (oneDNN's BA16a64b, what they ask for with AVX-512), which tests and benchmarks force to
  // reach the one-row products over it on any processor (many rows may then go through
  // oneDNN's slow reference kernel).
  enum class RowKernels { fastest, fixedHeights };
  enum class Layout { kernels, panelsOf64 };
  PackedMatrix(Transpose transposeB, std::size_t k, std::size_t n, const float* b, std::size_t ldb, const float* bias,
               float scale = 1.0f, RowKernels kernels = RowKernels::fastest, Layout layout = Layout::kernels);
  ~PackedMatrix();
  PackedMatrix(const PackedMatrix&) = delete;
  PackedMatrix& operator=(const PackedMatrix&) = delete;

  std::size_t rows() const noexcept;     // k
  std::size_t columns() const noexcept;  // n

  // A function the product's result goes through as it is written, while it is still in the
  // kernel's registers: silu(x) = x / (1 + e^-x).
  enum class Activation { none, silu };

  // C (m x n, rows `ldc` apart) = activation(scale * A (m x k, rows `lda` apart) * B + bias); C
  // is only written. Throws std::invalid_argument for a leading dimension shorter than its rows.
  void multiply(const float* a, std::size_t m, std::size_t lda, float* c, std::size_t ldc,
                Activation activation = Activation::none) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::dsp
