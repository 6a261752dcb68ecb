/*
 * Covers the data a TDT decoder works on: its default settings, the recurrent state carried
 * between steps, and a view that reads single frames from encoder output. The state holds its
 * arrays through shared pointers, so the tests separate writing into an array, which every holder
 * sees, from replacing it. The view works out the layout from the shape, limits the frame count
 * and copies frames through strides. Unusable shapes, types and indexes are refused with an
 * ASRError whose exact text is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/TDT/EncoderFrameView.hpp"
#include "Tessaro/ASR/TDT/TdtConfig.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderState.hpp"

namespace tdt_decoder_state_tests {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::ASRError;
using tessaro::EncoderFrameView;
using tessaro::TdtConfig;
using tessaro::TdtDecoderState;

TEST(TdtConfigTest, Defaults) {
  // Spells out every constructor argument, so a changed default fails here.
  EXPECT_EQ(TdtConfig::default_(), TdtConfig(true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5));
}

TEST(TdtDecoderStateTest, FreshResetAndUpdate) {
  TdtDecoderState state = TdtDecoderState::make();
  for (const auto& array : {state.hiddenState, state.cellState}) {
    EXPECT_EQ(array->shape(), (platform::ml::Shape{2, 1, 640}));
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_THAT(array->floats(), testing::Each(0.0f));
  }
  // True only when all three are empty: a fresh state has no last token, predictor output or time
  // jump.
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

  const auto hidden = state.hiddenState;
  const auto cell = state.cellState;
  // Non-zero contents give the reset below something to clear.
  tessaro::resetData(*hidden, 3);
  tessaro::resetData(*cell, 4);
  state.lastToken = 5;
  state.predictorOutput = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  state.timeJump = -1;
  TdtDecoderState copy = state;  // shares the arrays
  state.reset();
  EXPECT_EQ(state.hiddenState, hidden);
  EXPECT_EQ(state.cellState, cell);
  // Read through the copy: zeros here show that reset() cleared the shared array in place instead
  // of allocating another one, as the pointer comparisons above also require.
  EXPECT_THAT(copy.hiddenState->floats(), testing::Each(0.0f));
  EXPECT_THAT(state.cellState->floats(), testing::Each(0.0f));
  EXPECT_EQ(state.hiddenState->count() + state.cellState->count(), 2560);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

  const auto newCell = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
  platform::ml::MLDictionaryFeatureProvider onlyCell(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"c_out", newCell}});
  // An output that lacks the hidden array is accepted. The cell array is adopted by pointer,
  // without copying, and the hidden one stays as it was.
  state.update(onlyCell);
  EXPECT_EQ(state.hiddenState, hidden);
  EXPECT_EQ(state.cellState, newCell);

  tessaro::copyData(*hidden, *MLMultiArray::fromFloats({2, 1, 640}, std::vector<float>(1280, 2.5f)));
  EXPECT_THAT(hidden->floats(), testing::Each(2.5f));
  // One element cannot fill 1280, so a size mismatch must throw.
  EXPECT_THROW(tessaro::copyData(*hidden, *MLMultiArray::make({1}, MLMultiArrayDataType::float32)), std::exception);
}

namespace {

// Returns the refusal's message, or "accepted" when the view is built. Only ASRError is caught, so
// an exception of another type fails the calling test.
std::string viewFailure(const std::shared_ptr<MLMultiArray>& output, std::int64_t validLength) {
  try {
    EncoderFrameView view(output, validLength);
  } catch (const ASRError& error) {
    return error.message();
  }
  return "accepted";
}

}  // namespace

TEST(EncoderFrameViewTest, LayoutsCountsAndRefusals) {
  const auto hiddenMajor = MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float32);
  // The count is the smaller of the array's frames and the valid length: 188 against 200 gives
  // 188, and 150 against 188 gives 150.
  EXPECT_EQ(EncoderFrameView(hiddenMajor, 200).count, 188);
  EXPECT_EQ(EncoderFrameView(hiddenMajor, 150).count, 150);
  const EncoderFrameView timeMajor(MLMultiArray::make({1, 188, 1024}, MLMultiArrayDataType::float32), 188);
  EXPECT_EQ(timeMajor.timeAxis, 1);
  EXPECT_EQ(timeMajor.hiddenAxis, 2);
  // With 1024 on both axes the size cannot tell them apart; the last axis is then taken as time.
  const EncoderFrameView square(MLMultiArray::make({1, 1024, 1024}, MLMultiArrayDataType::float32), 5);
  EXPECT_EQ(square.timeAxis, 2);

  struct Case {
    platform::ml::Shape shape;
    MLMultiArrayDataType type;
    std::int64_t validLength;
    std::string text;
  };
  // The first shape is valid and holds 188 frames; it is the valid length of 0 that gets it
  // refused.
  const Case cases[] = {
      {{1, 1024, 188}, MLMultiArrayDataType::float32, 0, "Encoder output has no frames"},
      {{1, 512, 188}, MLMultiArrayDataType::float32, 10, "Encoder hidden size mismatch: [1, 512, 188]"},
      {{2, 1024, 188}, MLMultiArrayDataType::float32, 10, "Unsupported batch dimension: 2"},
      {{1024, 188}, MLMultiArrayDataType::float32, 10, "Invalid encoder output shape: [1024, 188]"},
      {{1, 1024, 4}, MLMultiArrayDataType::float16, 4, "Unsupported encoder output type: float16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewFailure(MLMultiArray::make(c.shape, c.type), c.validLength), c.text);
  }
}

TEST(EncoderFrameViewTest, CopiesOneFrameThroughTheStrides) {
  const std::int64_t frames = 6;
  auto output = MLMultiArray::make({1, 1024, frames}, MLMultiArrayDataType::float32);
  for (std::int64_t h = 0; h < 1024; ++h) {
    // With t below 10, h * 10 + t is different for every cell, so a value read from the wrong
    // frame or hidden index shows up.
    for (std::int64_t t = 0; t < frames; ++t) output->setValue({0, h, t}, static_cast<double>(h * 10 + t));
  }
  const EncoderFrameView view(output, frames);
  // Time is the last axis, so neighbouring hidden values of one frame lie 6 elements apart.
  EXPECT_EQ(view.hiddenStride, frames);
  std::vector<float> dense(1024, -1.0f);
  view.copyFrame(3, dense.data(), 1);
  for (std::int64_t i = 0; i < 1024; ++i) ASSERT_EQ(dense[i], output->value({0, i, 3}));

  std::vector<float> spaced(2048, -1.0f);
  // A destination stride of 2 puts hidden value 1, which is 1 * 10 + 0, at index 2. Index 1 is a
  // gap and must keep its -1.
  view.copyFrame(0, spaced.data(), 2);
  EXPECT_EQ(spaced[2], 10.0f);
  EXPECT_EQ(spaced[1], -1.0f);

  // Valid indexes are 0 to 5, so these are the nearest ones outside on either side.
  for (const std::int64_t index : {frames, std::int64_t{-1}}) {
    try {
      view.copyFrame(index, dense.data(), 1);
      ADD_FAILURE() << "copied frame " << index;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.message(), "Encoder frame index out of range: " + std::to_string(index));
    }
  }
  // The 64-bit operand matters, as shifting a 32-bit int by 40 is undefined. Such a stride must be
  // refused by throwing, since its second value would land far beyond the 1024 floats.
  EXPECT_THROW(view.copyFrame(0, dense.data(), std::int64_t{1} << 40), ASRError);
}

}  // namespace tdt_decoder_state_tests
