/*
 * Checks how the PocketTTS constants and voice prompts are read from a repository folder, and
 * which error each kind of damage gives. Each test starts from a complete repository in a
 * temporary folder, breaks or replaces files in it and loads again. Failures are compared by kind,
 * name and message, since callers get all three from the error. The captured log shows which loads
 * were reported as successful.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/PocketTtsFixtures.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace pocket_tts_constants_loader_tests {

namespace {

namespace fs = std::filesystem;
namespace fixtures = testing_support::pocket_tts;
using Loader = tessaro::PocketTtsConstantsLoader;
using LoadErrorCase = Loader::LoadErrorCase;

// Gives each test its own intact repository, so damage done in one test can't reach another.
class PocketTtsConstantsLoaderTest : public testing::Test {
 protected:
  PocketTtsConstantsLoaderTest() { fixtures::writeRepository(repo); }

  fs::path constants() const { return repo / "constants_bin"; }

  // The LoadError that `action` throws.
  static Loader::LoadError errorOf(const std::function<void()>& action) {
    auto error = testing_support::errorThrownBy<Loader::LoadError>(action);
    // An action that ends without a LoadError must fail the test here, as there would be nothing
    // to return.
    if (!error) throw std::logic_error("no LoadError");
    return *error;
  }

  testing_support::TemporaryFolder folder;
  // Built from folder, so it has to be declared after it; both are ready by the time the
  // constructor body writes the files.
  fs::path repo = folder.path() / "pocket-tts";
  testing_support::SystemLogCapture log;
};

}  // namespace

TEST_F(PocketTtsConstantsLoaderTest, LoadsTheBundleAndLogsTheFolderName) {
  const auto bundle = Loader::load(repo);
  EXPECT_EQ(bundle.bosEmbedding, fixtures::ramp(32));
  EXPECT_EQ(bundle.textEmbedTable.size(), 4097024u);
  EXPECT_EQ(bundle.tokenizer.pieces().size(), 33u);
  EXPECT_EQ(bundle.tokenizer.encode("the"), (std::vector<std::int64_t>{27}));
  // Appending an empty part gives the path a trailing separator and so an empty last component.
  // The log line must still name the folder, which is why two matching messages are expected
  // below.
  EXPECT_EQ(Loader::load(repo / "").bosEmbedding.size(), 32u);
  EXPECT_EQ(log.messagesContaining("Loaded PocketTTS constants from pocket-tts").size(), 2u);
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.category, "PocketTtsConstantsLoader");
    EXPECT_EQ(entry.level, platform::LogLevel::info);
  }
}

TEST_F(PocketTtsConstantsLoaderTest, FloatFilesAreCountedInWholeValues) {
  struct Case {
    std::size_t bytes;
    std::int64_t actual;  // -1: loads
  };
  // Bytes are divided by 4 and the remainder is dropped: 130 bytes are 32 values and 2 spare
  // bytes, which loads, while 124 bytes are 31 values and 256 are 64. Too many values are refused
  // just like too few.
  for (const Case c : {Case{128, -1}, Case{124, 31}, Case{130, -1}, Case{0, 0}, Case{256, 64}}) {
    SCOPED_TRACE(c.bytes);
    std::string content = fixtures::floatBytes(fixtures::ramp(64));
    // The source holds 64 floats, or 256 bytes, so this only ever shortens it.
    content.resize(c.bytes, '\x7F');
    fixtures::writeFile(constants() / "bos_emb.bin", content);
    if (c.actual < 0) {
      EXPECT_EQ(Loader::load(repo).bosEmbedding, fixtures::ramp(32));
      continue;
    }
    const auto error = errorOf([&] { Loader::load(repo); });
    EXPECT_EQ(error.kind(), LoadErrorCase::invalidSize);
    EXPECT_EQ(error.name(), "bos_emb");
    EXPECT_EQ(error.expected(), 32);
    EXPECT_EQ(error.actual(), c.actual);
    EXPECT_STREQ(error.what(), ("PocketTTS constants file bos_emb holds " + std::to_string(c.actual) +
                                " values, expected 32").c_str());
  }
}

TEST_F(PocketTtsConstantsLoaderTest, FilesAreTriedInOrderAndTheFirstFailureStops) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    LoadErrorCase kind;
    std::string name;
  };
  // The damage adds up, as no file is put back. Each row removes a file that is read earlier than
  // those already missing, so the error moves from the tokenizer to the table and then to bos_emb,
  // which shows the reading order in reverse.
  const std::vector<Case> cases = {
      {"no tokenizer", [&] { fs::remove(constants() / "tokenizer.model"); }, LoadErrorCase::fileNotFound,
       "tokenizer.model"},
      {"no table either", [&] { fs::remove(constants() / "text_embed_table.bin"); }, LoadErrorCase::fileNotFound,
       "text_embed_table"},
      {"no bos either", [&] { fs::remove(constants() / "bos_emb.bin"); }, LoadErrorCase::fileNotFound, "bos_emb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const auto error = errorOf([&] { Loader::load(repo); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.name(), c.name);
    EXPECT_EQ(std::string(error.what()), "PocketTTS constants file not found: " + c.name);
  }
  // A load that fails at its last file must not report success either.
  EXPECT_TRUE(log.messagesContaining("Loaded PocketTTS constants").empty());
}

TEST_F(PocketTtsConstantsLoaderTest, BrokenTokenizerCarriesTheReadersDescription) {
  // The second byte announces five bytes but only three follow, so reading fails at offset 2,
  // where the content starts. The literal is split because "abc" would otherwise be read as more
  // hex digits of the \x05 escape.
  fixtures::writeFile(constants() / "tokenizer.model", "\x0A\x05" "abc");
  const auto error = errorOf([&] { Loader::load(repo); });
  EXPECT_EQ(error.kind(), LoadErrorCase::tokenizerLoadFailed);
  EXPECT_STREQ(error.what(), "Failed to load tokenizer.model: The SentencePiece model ends unexpectedly (at byte 2)");
}

TEST_F(PocketTtsConstantsLoaderTest, UnreadableFileIsTheFileSystemsError) {
  fs::remove(constants() / "text_embed_table.bin");
  // A folder under the file's name exists but can't be read as a file, so the error is neither
  // fileNotFound nor any other LoadError.
  fs::create_directory(constants() / "text_embed_table.bin");
  EXPECT_THROW(Loader::load(repo), std::system_error);
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceNamesKeepOnlyLettersMarksAndNumbers) {
  // Each voice starts at a different value, so the first value loaded tells which file was read.
  // The "alba" voice, starting at 0, comes with the fixture.
  fixtures::writeVoice(repo, "Alba", 1000);
  fixtures::writeVoice(repo, "myvoice2", 2000);
  fixtures::writeVoice(repo, "Zoe\xCC\x88" "\xD9\xA3", 3000);  // Zoë with a combining mark, Arabic-Indic 3
  struct Case {
    const char* voice;
    float first;  // first value of the file read
    const char* cleaned;
  };
  // Separators, dots, spaces, hyphens, underscores and emoji are dropped before the file name is
  // built, so "../alba" reads plain "alba" within the constants folder. Case is kept: "Alba" and
  // "alba" are different files.
  for (const Case c : {Case{"alba", 0, "alba"}, Case{"Alba", 1000, "Alba"}, Case{"al ba", 0, "alba"},
                       Case{"../alba", 0, "alba"}, Case{"my-voice_2", 2000, "myvoice2"},
                       Case{"Zoe\xCC\x88/\xD9\xA3\xF0\x9F\x98\x80", 3000, "Zoe\xCC\x88\xD9\xA3"}}) {
    SCOPED_TRACE(c.voice);
    const auto voice = Loader::loadVoice(c.voice, repo);
    EXPECT_EQ(voice.promptLength, 125);
    ASSERT_EQ(voice.audioPrompt.size(), 128000u);
    EXPECT_EQ(voice.audioPrompt[0], c.first);
    // The values rise by one, so a correct last value shows that the prompt was read to its end
    // and in order.
    EXPECT_EQ(voice.audioPrompt[127999], c.first + 127999);
    EXPECT_FALSE(log.messagesContaining(std::string("Loaded PocketTTS voice '") + c.cleaned + "' conditioning data").empty());
  }
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceFailuresNameTheCleanedFile) {
  // Nothing is left of these names after cleaning. The error then quotes the name as it was given,
  // whereas the errors further down carry the cleaned one.
  for (const char* voice : {"--", "", "../..", "\xF0\x9F\x98\x80"}) {
    const auto error = errorOf([&] { Loader::loadVoice(voice, repo); });
    EXPECT_EQ(error.kind(), LoadErrorCase::fileNotFound);
    EXPECT_EQ(error.name(), std::string("invalid voice name: ") + voice);
  }
  const auto missing = errorOf([&] { Loader::loadVoice("ghost", repo); });
  EXPECT_EQ(missing.kind(), LoadErrorCase::fileNotFound);
  EXPECT_EQ(missing.name(), "ghost_audio_prompt");

  fixtures::writeFile(constants() / "myvoice2_audio_prompt.bin", std::string(512002, '\0'));  // 128000 values + 2
  EXPECT_EQ(Loader::loadVoice("my-voice_2", repo).audioPrompt.size(), 128000u);
  fixtures::writeFile(constants() / "myvoice2_audio_prompt.bin", std::string(4000, '\0'));
  // 4000 bytes are 1000 values. The error names the file that was read, "myvoice2", not the
  // requested "my-voice_2".
  const auto small = errorOf([&] { Loader::loadVoice("my-voice_2", repo); });
  EXPECT_EQ(small.kind(), LoadErrorCase::invalidSize);
  EXPECT_EQ(small.name(), "myvoice2_audio_prompt");
  EXPECT_EQ(small.expected(), 128000);
  EXPECT_EQ(small.actual(), 1000);
}

}  // namespace pocket_tts_constants_loader_tests
