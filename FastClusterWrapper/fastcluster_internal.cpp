/*
 * Builds the centroid tree by keeping, for active nodes other than the lowest, the nearest active
 * node with a smaller id, in a heap ordered by that squared distance. A step takes the smallest
 * entry, searching again first if its partner has already been merged, then joins the pair into a
 * new node. That node's id is the largest so far, so older nodes need not consider it and their
 * keys stay lower bounds. Distances remain squared until the output rows are written.
 */
#include "FastClusterWrapper/fastcluster_internal.hpp"

#include <cmath>
#include <cstddef>

namespace fastcluster_internal {

namespace {
// Widens before multiplying, so products such as index(n - 1) * index(dim) are not formed in int.
std::size_t index(int value) { return static_cast<std::size_t>(value); }
}  // namespace

// Input points stay in the caller's array; only created clusters get rows here. The initial member
// count of 1 is right for points, and merge overwrites it for clusters.
CentroidDissimilarity::CentroidDissimilarity(const double* points, int n, int dim)
    : points_(points),
      n_(n),
      dim_(dim),
      centroids_(index(n - 1) * index(dim)),
      members_(index(2 * n - 1), 1) {}

// With n = 5, node 3 is read from the caller's points and node 7 from row 2 of centroids_.
const double* CentroidDissimilarity::centroid(int node) const {
  return node < n_ ? points_ + index(node) * index(dim_) : centroids_.data() + index(node - n_) * index(dim_);
}

double CentroidDissimilarity::sqeuclidean_extended(int i, int j) const {
  const double* x = centroid(i);
  const double* y = centroid(j);
  double sum = 0;
  for (int d = 0; d < dim_; ++d) {
    const double difference = x[d] - y[d];
    sum += difference * difference;
  }
  // An infinite sum is let through, but NaN compares false with everything and would upset both
  // the candidate search and the heap order.
  if (std::isnan(sum)) throw nan_distance();
  return sum;
}

void CentroidDissimilarity::merge(int a, int b, int m) {
  const double* x = centroid(a);
  const double* y = centroid(b);
  double* target = centroids_.data() + index(m - n_) * index(dim_);
  const double weightA = members(a);
  const double weightB = members(b);
  const double total = weightA + weightB;
  // Two members at 1.0 joined with one at 4.0 give (1 * 2 + 4 * 1) / 3 = 2.0.
  for (int d = 0; d < dim_; ++d) target[d] = (x[d] * weightA + y[d] * weightB) / total;
  members_[index(m)] = members(a) + members(b);
}

doubly_linked_list::doubly_linked_list(int active, int capacity)
    : next_(index(capacity), -1), previous_(index(capacity), -1), active_(index(capacity), 0) {
  for (int node = 0; node < active; ++node) append(node);
}

// A missing neighbour means the node was an end, so start or last_ moves instead. The node keeps
// its old links, so removing it twice would rewire the list from stale ids.
void doubly_linked_list::remove(int node) {
  const int before = previous_[index(node)];
  const int after = next_[index(node)];
  if (before >= 0) {
    next_[index(before)] = after;
  } else {
    start = after;
  }
  if (after >= 0) {
    previous_[index(after)] = before;
  } else {
    last_ = before;
  }
  active_[index(node)] = 0;
}

void doubly_linked_list::append(int node) {
  previous_[index(node)] = last_;
  next_[index(node)] = -1;
  if (last_ >= 0) {
    next_[index(last_)] = node;
  } else {
    start = node;
  }
  last_ = node;
  active_[index(node)] = 1;
}

binary_min_heap::binary_min_heap(int capacity) : position_(index(capacity), -1), key_(index(capacity), 0) {}

void binary_min_heap::heapify(const std::vector<int>& nodes, const std::vector<double>& keys) {
  heap_ = nodes;
  for (std::size_t p = 0; p < heap_.size(); ++p) {
    position_[index(heap_[p])] = static_cast<int>(p);
    key_[index(heap_[p])] = keys[p];
  }
  // Slots from size / 2 on are leaves. With 5 entries, sifting starts at slot 1 and ends at slot
  // 0, so the subtrees below a slot are already heaps when it is sifted.
  for (int p = size() / 2 - 1; p >= 0; --p) sift_down(p);
}

void binary_min_heap::place(int position, int node) {
  heap_[index(position)] = node;
  position_[index(node)] = position;
}

// Larger parents move down one slot at a time while the node is held aside; it is written once,
// where it finally belongs.
void binary_min_heap::sift_up(int position) {
  const int node = heap_[index(position)];
  const double value = key_[index(node)];
  while (position > 0) {
    const int parent = (position - 1) / 2;
    if (!(value < key_[index(heap_[index(parent)])])) break;
    place(position, heap_[index(parent)]);
    position = parent;
  }
  place(position, node);
}

void binary_min_heap::sift_down(int position) {
  const int node = heap_[index(position)];
  const double value = key_[index(node)];
  const int count = size();
  for (;;) {
    int child = 2 * position + 1;
    if (child >= count) break;
    if (child + 1 < count && key_[index(heap_[index(child + 1)])] < key_[index(heap_[index(child)])]) ++child;
    if (!(key_[index(heap_[index(child)])] < value)) break;
    place(position, heap_[index(child)]);
    position = child;
  }
  place(position, node);
}

// Only sifts down, so a smaller key would leave the node below a larger parent.
void binary_min_heap::increase_key(int node, double key) {
  key_[index(node)] = key;
  sift_down(position_[index(node)]);
}

void binary_min_heap::remove(int node) {
  const int position = position_[index(node)];
  const double removedKey = key_[index(node)];
  position_[index(node)] = -1;
  const int last = heap_.back();
  heap_.pop_back();
  // When the node itself held the last slot, the heap is already in order and position lies past
  // its end.
  if (last == node) return;
  place(position, last);
  // The moved entry may come from another subtree and be smaller than its new parent. In keys 1,
  // 10, 2, 11, 12, 3, removing 11 puts 3 below 10, so it must rise to slot 1.
  if (key_[index(last)] <= removedKey) {
    sift_up(position);
  } else {
    sift_down(position);
  }
}

void binary_min_heap::replace(int node, int replacement, double key) {
  const int position = position_[index(node)];
  const double oldKey = key_[index(node)];
  position_[index(node)] = -1;
  key_[index(replacement)] = key;
  place(position, replacement);
  if (key <= oldKey) {
    sift_up(position);
  } else {
    sift_down(position);
  }
}

namespace {

// The nearest active node below `node` (all active nodes when `node` is above them): the first
// of equally near ones in id order. Writes its squared distance to `distance`.
int nearest_below(const CentroidDissimilarity& dissimilarity, const doubly_linked_list& active, int node,
                  double& distance) {
  int best = -1;
  for (int other = active.start; other >= 0 && other < node; other = active.next(other)) {
    const double candidate = dissimilarity.sqeuclidean_extended(node, other);
    // The first node is taken without a comparison, because the caller's distance starts at 0 and
    // no squared distance is below that.
    if (best < 0 || candidate < distance) {
      best = other;
      distance = candidate;
    }
  }
  return best;
}

}  // namespace

void centroid_linkage(const double* points, int n, int dim, double* out) {
  // Four points take ids 0 to 3 and their three merges ids 4 to 6, seven in all.
  const int capacity = 2 * n - 1;
  CentroidDissimilarity dissimilarity(points, n, dim);
  doubly_linked_list active(n, capacity);
  binary_min_heap heap(capacity);
  std::vector<int> candidate(index(capacity), -1);
  cluster_result result;
  result.merges.reserve(index(n - 1));

  std::vector<int> nodes(index(n - 1));
  std::vector<double> keys(index(n - 1));
  // Node 0 has no lower partner, so it gets no entry and the heap starts with n - 1 nodes.
  for (int i = 1; i < n; ++i) {
    nodes[index(i - 1)] = i;
    candidate[index(i)] = nearest_below(dissimilarity, active, i, keys[index(i - 1)]);
  }
  heap.heapify(nodes, keys);

  for (int step = 0; step < n - 1; ++step) {
    const int m = n + step;
    int a = heap.top();
    // An inactive partner makes the key stale. Nodes with smaller ids can only disappear, so the
    // new distance is no smaller than the old key; another node may then reach the top, hence the
    // loop.
    while (!active.is_active(candidate[index(a)])) {
      double key = 0;
      candidate[index(a)] = nearest_below(dissimilarity, active, a, key);
      heap.increase_key(a, key);
      a = heap.top();
    }
    const int b = candidate[index(a)];
    active.remove(a);
    active.remove(b);
    result.merges.push_back({a, b, heap.key(a)});
    // The last merge leaves the active list empty, so there is no partner to search for and
    // nothing more to update.
    if (step == n - 2) break;

    // The centroid must be stored before the search below, which measures distances from node m.
    dissimilarity.merge(a, b, m);
    double key = 0;
    candidate[index(m)] = nearest_below(dissimilarity, active, m, key);
    // The first active node has no lower partner and so no heap entry: when b was the first,
    // the node that now comes first loses its entry instead of b.
    heap.remove(b > active.start ? b : active.start);
    // Node m takes over the slot of a. Four active nodes with three entries thus become three
    // nodes with two entries, one entry having been removed just above.
    heap.replace(a, m, key);
    active.append(m);
  }

  for (std::size_t i = 0; i < result.merges.size(); ++i) {
    const auto& merge = result.merges[i];
    // Cluster sizes are read back from rows already written, which works because a merge refers
    // only to clusters from earlier rows. With n = 4, node 5 has its size in out[7].
    const auto size = [&](int node) { return node < n ? 1.0 : out[4 * index(node - n) + 3]; };
    double* row = out + 4 * i;
    row[0] = merge.a < merge.b ? merge.a : merge.b;
    row[1] = merge.a < merge.b ? merge.b : merge.a;
    row[2] = std::sqrt(merge.distance);
    row[3] = size(merge.a) + size(merge.b);
  }
}

}  // namespace fastcluster_internal
