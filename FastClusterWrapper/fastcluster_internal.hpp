#pragma once

#include <stdexcept>
#include <vector>

// The working structures of the centroid-linkage routine: the generic nearest-neighbour-
// candidate algorithm for vector data. Indices are 32-bit signed integers throughout, which is
// why the routine refuses larger sizes. Every comparison that decides a tie is strict, so the
// result is one fixed tree for a given input.
namespace fastcluster_internal {

// A squared distance came out NaN; the routine turns it into its computation-failure status.
class nan_distance : public std::runtime_error {
 public:
  nan_distance() : std::runtime_error("NaN squared distance between cluster centroids") {}
};

// Node ids 0 ... n - 1 are the input points; node n + i is the cluster the i-th merge creates.
class CentroidDissimilarity {
 public:
  // `points`: n x dim doubles, row-major, owned by the caller and outliving this object.
  CentroidDissimilarity(const double* points, int n, int dim);

  // Squared Euclidean distance between the centroids of nodes i and j, summed in dimension
  // order; throws nan_distance for a NaN sum.
  double sqeuclidean_extended(int i, int j) const;
  // Stores the centroid of node `m` (>= n) as the members-weighted mean of nodes a and b.
  void merge(int a, int b, int m);

  const double* centroid(int node) const;
  int members(int node) const { return members_[static_cast<std::size_t>(node)]; }
  int n() const { return n_; }
  int dim() const { return dim_; }

 private:
  const double* points_;
  int n_;
  int dim_;
  std::vector<double> centroids_;  // (n - 1) x dim: node n + i in row i
  std::vector<int> members_;       // 2n - 1 input points per node
};

// The active node ids in increasing order; `start` is the first, or -1 when none is left.
class doubly_linked_list {
 public:
  // Nodes 0 ... active - 1 active; room for `capacity` ids.
  doubly_linked_list(int active, int capacity);

  void remove(int node);
  // Appends `node`, which must be larger than every active id.
  void append(int node);
  bool is_active(int node) const { return active_[static_cast<std::size_t>(node)]; }
  int next(int node) const { return next_[static_cast<std::size_t>(node)]; }  // -1 after the last

  int start = -1;

 private:
  std::vector<int> next_;
  std::vector<int> previous_;
  std::vector<char> active_;
  int last_ = -1;
};

// A binary min-heap of node ids keyed by each node's candidate distance. Sifting swaps only on
// a strictly smaller key, and sift-down prefers the right child only when it is strictly
// smaller than the left.
class binary_min_heap {
 public:
  // An empty heap for node ids below `capacity`.
  explicit binary_min_heap(int capacity);

  // Fills the heap with `nodes` (in that order) and their keys and heapifies bottom-up.
  void heapify(const std::vector<int>& nodes, const std::vector<double>& keys);

  int top() const { return heap_.front(); }
  bool empty() const { return heap_.empty(); }
  int size() const { return static_cast<int>(heap_.size()); }
  bool contains(int node) const { return position_[static_cast<std::size_t>(node)] >= 0; }
  double key(int node) const { return key_[static_cast<std::size_t>(node)]; }
  // Node ids in heap order (position 0 first).
  const std::vector<int>& nodes() const { return heap_; }

  // Sets a node's key to one that is not smaller and sifts it down.
  void increase_key(int node, double key);
  // Takes `node` out: the last entry moves into its slot and sifts up when its key is <= the
  // removed key, else down.
  void remove(int node);
  // `replacement` takes `node`'s slot with `key`, sifting up when `key` <= the old key, else down.
  void replace(int node, int replacement, double key);

 private:
  void sift_up(int position);
  void sift_down(int position);
  void place(int position, int node);

  std::vector<int> heap_;
  std::vector<int> position_;  // -1 when the node has no entry
  std::vector<double> key_;
};

// The merges in merge order.
struct cluster_result {
  struct node {
    int a;
    int b;
    double distance;
  };
  std::vector<node> merges;
};

// Runs the whole linkage over `n` >= 2 points and writes the SciPy linkage matrix, 4 * (n - 1)
// doubles, to `out`. Throws nan_distance, std::bad_alloc or std::length_error.
void centroid_linkage(const double* points, int n, int dim, double* out);

}  // namespace fastcluster_internal
