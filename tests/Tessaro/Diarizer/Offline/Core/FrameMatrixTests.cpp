/*
 * Checks a matrix of float frames kept in one flat row-major buffer, through indexing, iteration
 * and conversion to and from nested rows. The frame count is kept apart from the values, so it
 * survives when frames hold none.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Tessaro/Diarizer/Offline/Core/FrameMatrix.hpp"

namespace frame_matrix_tests {

using tessaro::FrameMatrix;

TEST(FrameMatrixTest, ReadsAsFramesOfValues) {
  FrameMatrix matrix{{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(matrix.size(), 2u);
  EXPECT_EQ(matrix.columns(), 3u);
  EXPECT_EQ(matrix[1][2], 6.0f);
  // Writing through the indexed frame changes the matrix itself, as both views below show.
  matrix[0][1] = 9;
  EXPECT_EQ(matrix.rows(), (std::vector<std::vector<float>>{{1, 9, 3}, {4, 5, 6}}));
  EXPECT_EQ(matrix.values(), (std::vector<float>{1, 9, 3, 4, 5, 6}));
  std::size_t frames = 0;
  for (const auto frame : matrix) frames += frame.size() == 3;
  EXPECT_EQ(frames, 2u);
  // Converting to nested rows and back must lose nothing.
  EXPECT_EQ(FrameMatrix::fromRows(matrix.rows()), matrix);
  EXPECT_EQ(FrameMatrix(2, 3), (FrameMatrix{{0, 0, 0}, {0, 0, 0}}));
}

TEST(FrameMatrixTest, EmptyShapesAndRaggedInput) {
  EXPECT_TRUE(FrameMatrix().empty());
  EXPECT_TRUE(FrameMatrix::fromRows({}).empty());
  // Frames without values still count as frames.
  EXPECT_EQ(FrameMatrix(4, 0).size(), 4u);
  EXPECT_EQ(FrameMatrix::fromRows({{}, {}}).size(), 2u);
  // Every frame holds as many values as the first: ragged input is refused, never read past.
  try {
    FrameMatrix::fromRows({{1, 2, 3}, {4, 5}});
    // Reached only if nothing was thrown; without it, accepted ragged input would pass unnoticed.
    FAIL() << "ragged frames accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "FrameMatrix: row 1 has 2 values, the first row 3");
  }
}

}  // namespace frame_matrix_tests
