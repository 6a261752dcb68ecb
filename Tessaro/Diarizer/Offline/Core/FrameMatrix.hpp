#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace tessaro {

// A list of frames, each a list of the same number of 32-bit floats, stored as one row-major
// block: a recording's segmentation holds millions of frames, and one allocation per chunk
// instead of one per frame keeps both the time and the memory of that down. Reads like a list
// of lists: matrix[frame][value], size(), iteration over the frames.
class FrameMatrix {
 public:
  FrameMatrix() = default;
  // `frames` rows of `columns` zeros.
  FrameMatrix(std::size_t frames, std::size_t columns)
      : columns_(columns), emptyRows_(columns == 0 ? frames : 0), values_(frames * columns, 0.0f) {}
  // The given frames; every one must hold as many values as the first (std::invalid_argument
  // otherwise, naming the frame and both counts).
  FrameMatrix(std::initializer_list<std::initializer_list<float>> frames);
  static FrameMatrix fromRows(const std::vector<std::vector<float>>& frames);

  std::size_t size() const noexcept { return columns_ == 0 ? emptyRows_ : values_.size() / columns_; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t columns() const noexcept { return columns_; }

  std::span<const float> operator[](std::size_t frame) const noexcept {
    return std::span<const float>(values_).subspan(frame * columns_, columns_);
  }
  std::span<float> operator[](std::size_t frame) noexcept { return std::span<float>(values_).subspan(frame * columns_, columns_); }
  std::span<const float> front() const noexcept { return (*this)[0]; }
  std::span<const float> back() const noexcept { return (*this)[size() - 1]; }

  // All values, frame after frame.
  const std::vector<float>& values() const noexcept { return values_; }
  std::vector<std::vector<float>> rows() const;

  // Iteration over the frames, each a span of its values.
  class Iterator {
   public:
    Iterator(const FrameMatrix* matrix, std::size_t frame) : matrix_(matrix), frame_(frame) {}
    std::span<const float> operator*() const { return (*matrix_)[frame_]; }
    Iterator& operator++() {
      ++frame_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const FrameMatrix* matrix_;
    std::size_t frame_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  bool operator==(const FrameMatrix&) const = default;

 private:
  std::size_t columns_ = 0;
  std::size_t emptyRows_ = 0;  // frames when they hold no values
  std::vector<float> values_;
};

}  // namespace tessaro
