/*
 * Checks the reader of the embedding table, a file with two 32-bit header values followed by rows
 * of half-precision numbers. Damaged tables are made as small headers stretched or cut to a chosen
 * length, and each must be refused by the constructor with its own message. A valid table from the
 * model builder is then read under two processor names, which covers both the arm64 path and the
 * refusal elsewhere on any machine.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/Shared/SystemInfo.hpp"
#include "tests/Tessaro/ASR/Qwen3/Qwen3TestSupport.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace embedding_weights_tests {

namespace fs = std::filesystem;
using tessaro::EmbeddingWeights;
using tessaro::Qwen3AsrError;
using tessaro::Qwen3AsrErrorCase;
using testing_support::errorThrownBy;

namespace {

// A table file: the two header values, then `length` bytes in all (sparse beyond what is written).
fs::path writeTable(const fs::path& folder, std::uint32_t vocab, std::uint32_t hidden, std::uint64_t length) {
  const fs::path file = folder / "qwen3_asr_embeddings.bin";
  {
    // The stream lives in its own block so that it is flushed and closed before the file is
    // resized below.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint32_t value : {vocab, hidden}) {
      // Writes the lowest byte first whatever the machine's byte order: 1024 becomes 00 04 00 00.
      for (int i = 0; i < 4; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }
  // Growing the file fills it with zeros; a length of 4 cuts off the second header value.
  fs::resize_file(file, length);
  return file;
}

}  // namespace

TEST(EmbeddingWeightsTest, FileChecksRunInOrder) {
  testing_support::TemporaryFolder folder;
  struct Case {
    std::uint32_t vocab, hidden;
    std::uint64_t length;
    Qwen3AsrErrorCase kind;
    const char* text;
  };
  // The expected length is 8 header bytes plus 151936 * 1024 values of 2 bytes, 311164936 in all.
  // Each row breaks one check and passes those before it, and the last is a single byte short.
  const Case cases[] = {
      {151936, 1024, 4, Qwen3AsrErrorCase::invalidVocabulary, "Invalid vocabulary file"},
      // A wrong vocabulary size is reported without looking at the (also wrong) hidden size.
      {151000, 7, 311164936, Qwen3AsrErrorCase::generationFailed,
       "Generation failed: Embedding vocab size 151000 != config 151936"},
      {151936, 512, 311164936, Qwen3AsrErrorCase::generationFailed,
       "Generation failed: Embedding hidden size 512 != config 1024"},
      {151936, 1024, 311164935, Qwen3AsrErrorCase::generationFailed,
       "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
  };
  for (const Case& c : cases) {
    const auto file = writeTable(folder.path(), c.vocab, c.hidden, c.length);
    const auto error = errorThrownBy<Qwen3AsrError>([&] { EmbeddingWeights weights(file); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_STREQ(error->what(), c.text);
  }
  // A file that can't be opened gives a system error, not one of the table's own kinds.
  EXPECT_THROW(EmbeddingWeights(folder.path() / "absent.bin"), std::system_error);
}

TEST(EmbeddingWeightsTest, RowsWidenFromHalfPrecisionAndOutOfRangeIdsAreZeros) {
  testing_support::TemporaryFolder folder;
  // Half precision holds these four values exactly, 65504 being its largest finite number, so the
  // comparisons below need no tolerance.
  testing_support::Qwen3ModelBuilder().embeddingRow(5, {0.5f, -2.0f, 65504.0f, 1.0f / 1024}).writeEmbeddings(folder.path());
  const fs::path file = folder.path() / "qwen3_asr_embeddings.bin";
  const EmbeddingWeights weights(file, qwen3_test::processor("arm64"));
  EXPECT_EQ(weights.vocabSize(), 151936);
  EXPECT_EQ(weights.hiddenSize(), 1024);
  const auto row = weights.embedding(5);
  ASSERT_EQ(row.size(), 1024u);
  EXPECT_EQ(row[0], 0.5f);
  EXPECT_EQ(row[1], -2.0f);
  EXPECT_EQ(row[2], 65504.0f);
  EXPECT_EQ(row[3], 1.0f / 1024);
  EXPECT_EQ(row[4], 0.0f);
  // Results keep the order of the ids, and an id outside the table gets a row of zeros in its
  // place instead of being dropped.
  const auto rows = weights.embeddings({151669, -1, 5});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][2], 1.0f);  // the builder's audio-start marker
  EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0f));
  EXPECT_EQ(rows[2], row);

  // Off arm64, in-range ids are refused; out-of-range ids still give zeros.
  const EmbeddingWeights elsewhere(file, qwen3_test::processor("x86_64"));
  // Valid ids run from 0 to 151935, so these two lie just outside either end.
  for (std::int64_t id : {-1LL, 151936LL}) EXPECT_EQ(elsewhere.embedding(id), std::vector<float>(1024, 0.0f)) << id;
  const auto refused = errorThrownBy<tessaro::ASRError>([&] { elsewhere.embedding(0); });
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->what(), "Qwen3-ASR requires Apple Silicon (arm64)");
  // The first id alone would give zeros, but one valid id is enough to refuse the whole batch.
  EXPECT_THROW(elsewhere.embeddings({-1, 7}), tessaro::ASRError);
}

TEST(EmbeddingWeightsTest, TheBuildsProcessorDecidesByDefault) {
  // Compares two yes-or-no answers, so the test holds on every platform it is built for.
  EXPECT_EQ(EmbeddingWeights::buildProcessor() == "arm64", tessaro::SystemInfo::isAppleSilicon);
}

}  // namespace embedding_weights_tests
