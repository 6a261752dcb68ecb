/*
 * Packs equally long rows into one flat row-major buffer and copies them out again as separate
 * vectors.
 */
#include "Tessaro/Diarizer/Offline/Core/FrameMatrix.hpp"

#include <stdexcept>
#include <string>

#include "Tessaro/Shared/RaggedRow.hpp"

namespace tessaro {
namespace {

template <typename Frames>
void fill(const Frames& frames, std::size_t& columns, std::size_t& emptyRows, std::vector<float>& values) {
  // Leaves the matrix at its defaults; the width is read from the first row, so there has to be
  // one.
  if (frames.size() == 0) return;
  requireUniformRows(frames, "FrameMatrix", [](const std::string& text) { return std::invalid_argument(text); });
  // std::data serves both the vector and the initializer list, which has no indexing of its own.
  columns = std::data(frames)[0].size();
  // Rows without values add nothing to the buffer, so their number is kept apart: three empty rows
  // give 0 columns and 3 empty rows.
  if (columns == 0) emptyRows = frames.size();
  values.reserve(frames.size() * columns);
  for (const auto& frame : frames) values.insert(values.end(), frame.begin(), frame.end());
}

}  // namespace

FrameMatrix::FrameMatrix(std::initializer_list<std::initializer_list<float>> frames) {
  fill(frames, columns_, emptyRows_, values_);
}

FrameMatrix FrameMatrix::fromRows(const std::vector<std::vector<float>>& frames) {
  FrameMatrix matrix;
  fill(frames, matrix.columns_, matrix.emptyRows_, matrix.values_);
  return matrix;
}

std::vector<std::vector<float>> FrameMatrix::rows() const {
  std::vector<std::vector<float>> result;
  result.reserve(size());
  for (const auto frame : *this) result.emplace_back(frame.begin(), frame.end());
  return result;
}

}  // namespace tessaro
