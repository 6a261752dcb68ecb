#pragma once

#include <vector>

#include "Platform/ML/OpRegistry.hpp"

namespace platform::ml::ops {

// matmul's operands and result as the graph planner lays them when it folds the ops around a
// product into it (attention heads split and merged by transposes, scores scaled by a constant):
//  - headsFirstA / headsFirstB: the rank-3 operand [heads, rows, columns] is the transpose
//    (axes 1, 0, 2) of the dense tensor the product reads in place, [rows, heads, columns]:
//    each head's rows lie heads x columns apart;
//  - headsFirstC: the rank-3 result [heads, rows, columns] is written in place as its
//    transpose (axes 1, 0, 2), so the transpose that followed costs nothing;
//  - alpha: the product is multiplied by it (a following multiply by a constant scalar);
//  - silu: the result goes through SiLU as it is written (a following silu).
struct MatmulLayout {
  bool headsFirstA = false;
  bool headsFirstB = false;
  bool headsFirstC = false;
  float alpha = 1.0f;
  bool silu = false;
  bool strided() const noexcept { return headsFirstA || headsFirstB || headsFirstC || alpha != 1.0f; }
  bool folded() const noexcept { return strided() || silu; }
};

// The geometry of a matmul's inputs (A [..., M, K], B [K, N] or [..., K, N], optional bias [N];
// "transpose_a", "transpose_b"); throws OpError when they do not fit.
struct MatmulGeometry {
  std::int64_t batch, m, n, k;
  bool sharedB;
};
MatmulGeometry matmulGeometry(const std::vector<Shape>& in, const OpAttributes& attributes);

// matmul's plan for operands and result laid as `layout` says; the output shape and checks are
// matmul's own. Rank-3 operands and result are required where the layout swaps heads first.
OpPlan stridedMatmulPlan(const std::vector<Shape>& in, const OpAttributes& attributes, const MatmulLayout& layout);

// matmul's plan with the ops of `layout` folded into it: through strides where it says so,
// otherwise through the weights laid out at load where there are any (SiLU applied by their
// kernel), otherwise matmul's own plan with SiLU applied after.
OpPlan foldedMatmulPlan(const std::vector<Shape>& in, const OpAttributes& attributes, const MatmulLayout& layout);

}  // namespace platform::ml::ops
