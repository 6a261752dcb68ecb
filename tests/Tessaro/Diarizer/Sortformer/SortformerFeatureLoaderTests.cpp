/*
 * Feeds a sine tone to the loader and checks how the recording's mel frames are cut into
 * overlapping chunks. The helper allChunks drains a loader by calling next() until it yields
 * nothing, and because it takes the loader by reference a test can still inspect the cursor
 * afterwards. The expected features come from a separate NeMoMelSpectrogram run over the same
 * audio.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

namespace sortformer_feature_loader_tests {

using tessaro::SortformerConfig;
using tessaro::SortformerFeatureLoader;

namespace {

// A 440 Hz tone: every mel frame differs from its neighbours' position in the recording.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> audio(samples);
  // The phase step is 2π × 440 / 16000, so the pitch holds for audio sampled at 16 kHz.
  for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3f * std::sin(0.1727876f * static_cast<float>(i));
  return audio;
}

std::vector<SortformerFeatureLoader::Chunk> allChunks(SortformerFeatureLoader& loader) {
  std::vector<SortformerFeatureLoader::Chunk> chunks;
  while (auto chunk = loader.next()) chunks.push_back(std::move(*chunk));
  return chunks;
}

}  // namespace

TEST(SortformerFeatureLoaderTest, ChunkCountFollowsTheLookAheadRule) {
  struct Row {
    std::size_t samples;
    std::size_t chunks;
  };
  const Row rows[] = {
      {159, 0},          // the front end reports mel length 0
      {103 * 160, 0},    // 103 mel frames: the first chunk's look-ahead would pass the end
      {104 * 160, 1},    // exactly 104 mel frames
      {160000, 19},      // 10 s: the last core ends at mel frame 912
  };
  for (const Row& row : rows) {
    SortformerFeatureLoader loader(SortformerConfig::default_(), tone(row.samples));
    const auto chunks = allChunks(loader);
    EXPECT_EQ(chunks.size(), row.chunks) << row.samples;
    // Rows that expect no chunks must skip these checks, since front() on an empty vector is
    // undefined.
    if (!chunks.empty()) {
      EXPECT_EQ(chunks.front().leftOffset, 0);
      EXPECT_EQ(chunks.front().chunkLength, 104);
    }
  }
}

TEST(SortformerFeatureLoaderTest, TenSecondsGiveOverlappingChunksCutFromTheRecordingsFeatures) {
  const std::vector<float> audio = tone(160000);
  SortformerFeatureLoader loader(SortformerConfig::default_(), audio);
  EXPECT_EQ(loader.featLength, 1000);
  EXPECT_EQ(loader.featSeqLength, 1000);
  EXPECT_EQ(loader.numChunks, 19);  // (1000 - 56) / 48
  EXPECT_EQ(loader.lc, 8);
  EXPECT_EQ(loader.rc, 56);
  EXPECT_EQ(loader.chunkLen, 48);
  tessaro::NeMoMelSpectrogram mel;
  const std::vector<float> features = mel.computeFlatTransposed(audio, 0.0f).mel;
  const auto chunks = allChunks(loader);
  ASSERT_EQ(chunks.size(), 19u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    // Core i starts at mel frame i × 48 and the chunk reaches back by its left offset: chunk 1
    // starts at 48 - 8 = 40 and covers frames 40 to 151.
    const std::int64_t from = static_cast<std::int64_t>(i) * 48 - chunk.leftOffset;
    EXPECT_EQ(chunk.leftOffset, i == 0 ? 0 : 8);
    EXPECT_EQ(chunk.rightOffset, 56);
    EXPECT_EQ(chunk.chunkLength, i == 0 ? 104 : 112);
    // Has to stop the test on a mismatch, because the comparison below takes its length from the
    // chunk and could run past the end of features.
    ASSERT_EQ(chunk.chunkFeatures.size(), static_cast<std::size_t>(chunk.chunkLength) * 128);
    EXPECT_TRUE(std::equal(chunk.chunkFeatures.begin(), chunk.chunkFeatures.end(), features.begin() + from * 128))
        << "chunk " << i;
  }
  // The cursor rests after 19 cores of 48 frames. Another core with its look-ahead would need 912
  // + 48 + 56 = 1016 of the 1000 frames.
  EXPECT_EQ(loader.startFeat, 912);
  EXPECT_FALSE(loader.next().has_value());
}

TEST(SortformerFeatureLoaderTest, WithoutLookAheadTheShortFinalChunkIsProduced) {
  // Right context 0 and a negative left context (counted as none): 100 mel frames give cores
  // of 48, 48 and 4.
  const SortformerConfig config(6, -2, 0, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  SortformerFeatureLoader loader(config, tone(100 * 160));
  const auto chunks = allChunks(loader);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].chunkLength, 4);
  EXPECT_EQ(chunks[2].leftOffset, 0);
  EXPECT_EQ(chunks[2].chunkFeatures.size(), 4u * 128);
}

}  // namespace sortformer_feature_loader_tests
