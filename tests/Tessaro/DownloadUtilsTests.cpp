#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelRegistry.hpp"
#include "tests/Tessaro/HubFixture.hpp"

namespace download_utils_tests {

namespace fs = std::filesystem;
using tessaro::DownloadUtils;
using tessaro::ModelRegistry;
using tessaro::Repo;
using Error = DownloadUtils::HuggingFaceDownloadError;
using Case = DownloadUtils::HuggingFaceDownloadErrorCase;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

const std::string qwenHub = "Norvane/qwen3-asr-0.6b-coreml";
const std::string vadHub = "Norvane/silero-vad-coreml";
const std::string vadModel = "silero-vad-unified-256ms-v6.0.0";

std::vector<std::string> warningLines(const std::string& console) {
  std::vector<std::string> lines;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[WARN]") != std::string::npos) lines.push_back(line.substr(line.find("[WARN]")));
  }
  return lines;
}

template <typename Action>
Error downloadErrorOf(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no HuggingFaceDownloadError";
  return Error::invalidResponse();
}

std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class DownloadTest : public hub_fixture::HubTest {
 protected:
  std::string fileUrl(const std::string& path) { return ModelRegistry::resolveModel("Norvane/r", path); }
};

}  // namespace

TEST_F(DownloadTest, RetriesWithDoublingBackOffAndWarnsBeforeEachRetry) {
  hub.addFile("Norvane/r", "config.json", "{}");
  hub.failNext("config.json", 503, 3);
  testing::internal::CaptureStderr();
  const Error error = downloadErrorOf([&] { DownloadUtils::fetchHuggingFaceFile(fileUrl("config.json"), "config", 3, 0.25); });
  const auto warnings = warningLines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(error.kind(), Case::rateLimited);
  EXPECT_EQ(error.statusCode(), 503);
  EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: HTTP 503");
  EXPECT_THAT(warnings, ElementsAre("[WARN] [Tessaro.DownloadUtils] Download attempt 1 for config failed: Hugging Face "
                                    "rate limit encountered: HTTP 503. Retrying in 0.2s.",
                                    "[WARN] [Tessaro.DownloadUtils] Download attempt 2 for config failed: Hugging Face "
                                    "rate limit encountered: HTTP 503. Retrying in 0.5s."));
  EXPECT_EQ(hub.requestCount(), 3u);
}

TEST_F(DownloadTest, RetryReturnsTheFirstSuccessAndTreatsOtherStatusesAsInvalid) {
  hub.addFile("Norvane/r", "config.json", "{\"ok\":1}");
  hub.failNext("config.json", 429, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(fileUrl("config.json"), "config", 3, 0.01), "{\"ok\":1}");
  EXPECT_EQ(warningLines(testing::internal::GetCapturedStderr()).size(), 1u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(downloadErrorOf([&] { DownloadUtils::fetchHuggingFaceFile(fileUrl("absent"), "absent", 2, 0.01); }).kind(),
            Case::invalidResponse);
  EXPECT_EQ(warningLines(testing::internal::GetCapturedStderr()).size(), 1u);

  hub.failNext("config.json", 503, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(downloadErrorOf([&] { DownloadUtils::fetchHuggingFaceFile(fileUrl("config.json"), "c", 1, 10.0); }).kind(),
            Case::rateLimited);
  EXPECT_TRUE(warningLines(testing::internal::GetCapturedStderr()).empty());

  // fetchWithAuth returns error statuses as answers.
  EXPECT_EQ(DownloadUtils::fetchWithAuth(fileUrl("absent")).status, 404);
}

TEST_F(DownloadTest, StoppingConcurrentlyDuringTheBackOffEndsTheFetchAtOnce) {
  // A back-off far beyond an hour waits an hour (and stays stoppable) instead of overflowing.
  for (const double minBackoff : {3600.0, 1e300}) {
    SCOPED_TRACE(minBackoff);
    hub.failNext("config.json", 503, 10);
    const auto before = hub.requestCount();
    log.clear();
    std::stop_source stop;
    std::jthread canceller([&] {
      // Stopped once the first attempt has failed and the back-off has begun.
      log.waitFor(platform::LogLevel::error, "Download attempt 1 for c failed");
      stop.request_stop();
    });
    testing::internal::CaptureStderr();
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(fileUrl("config.json"), "c", 5, minBackoff, stop.get_token()),
                 platform::CancellationError);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.contains(platform::LogLevel::error, ". Retrying in 3600.0s."));  // warnings reach the system log as errors
    EXPECT_EQ(hub.requestCount(), before + 1);
  }
}

TEST(DownloadRetryPauseTest, DoublesAndStaysWithinAnHour) {
  EXPECT_EQ(DownloadUtils::retryPause(0.25, 1), 0.25);
  EXPECT_EQ(DownloadUtils::retryPause(0.25, 3), 1.0);
  EXPECT_EQ(DownloadUtils::retryPause(1.0, 12), 2048.0);
  EXPECT_EQ(DownloadUtils::retryPause(1.0, 13), 3600.0);
  EXPECT_EQ(DownloadUtils::retryPause(1.0, 100000), 3600.0);
  EXPECT_EQ(DownloadUtils::retryPause(-1.0, 2), 0.0);
  EXPECT_EQ(DownloadUtils::retryPause(std::nan(""), 2), 0.0);
}

TEST_F(DownloadTest, MirrorsOnlyTheWantedSubFolderWithItsPrefixStripped) {
  publishModel(qwenHub, "f32", "qwen3_asr_audio_encoder");
  publishModel(qwenHub, "f32", "qwen3_asr_decoder_stateful");
  hub.addFile(qwenHub, "f32/qwen3_asr_embeddings.bin", "EMBEDDINGS");  // kept by its extension
  hub.addFile(qwenHub, "f32/tokenizer.model", "TOK");
  hub.addFile(qwenHub, "f32/notes.md", "skipped");
  hub.addFile(qwenHub, "f32/empty.json", "");
  hub.addFileWithoutSize(qwenHub, "f32/vocab file.json", "VOCAB");
  hub.addFile(qwenHub, "int8/qwen3_asr_embeddings.bin", "INT8");
  hub.addFile(qwenHub, "README.md", "root");

  DownloadUtils::downloadRepo(Repo::qwen3Asr, models());

  const fs::path local = models() / "qwen3-asr-0.6b-coreml" / "f32";
  EXPECT_EQ(testing_support::readFile(local / "qwen3_asr_embeddings.bin"), "EMBEDDINGS");
  EXPECT_EQ(testing_support::readFile(local / "vocab file.json"), "VOCAB");
  EXPECT_TRUE(fs::is_regular_file(local / "empty.json"));
  EXPECT_TRUE(fs::exists(local / "qwen3_asr_audio_encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(local / "notes.md"));
  EXPECT_FALSE(fs::exists(models() / "qwen3-asr-0.6b-coreml" / "int8"));
  bool encoded = false;
  for (const auto& request : hub.requests()) {
    EXPECT_THAT(request.path, testing::Not(HasSubstr("int8")));
    EXPECT_THAT(request.path, testing::Not(HasSubstr("empty.json/")));  // size 0: no request
    EXPECT_NE(request.path, "/" + qwenHub + "/resolve/main/f32/empty.json");
    encoded |= request.target.find("vocab%20file.json") != std::string::npos;
  }
  EXPECT_TRUE(encoded);
  EXPECT_EQ(hub.requests().front().path, "/api/models/" + qwenHub + "/tree/main/f32");
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Downloaded all required models for qwen3-asr-0.6b-coreml/f32"));

  // A second call finds every file on disk: listings only, no download, no progress line.
  const auto before = hub.downloadCount();
  const auto progressLines = log.messagesContaining("files").size();
  DownloadUtils::downloadRepo(Repo::qwen3Asr, models());
  EXPECT_EQ(hub.downloadCount(), before);
  EXPECT_EQ(log.messagesContaining("files").size(), progressLines + 1);  // only "Found N files to download"
}

TEST_F(DownloadTest, ProgressIsLoggedEveryTenFilesAndAtTheEnd) {
  publishModel(vadHub, "", vadModel);
  for (int i = 0; i < 23; ++i) hub.addFile(vadHub, "side" + std::to_string(100 + i) + ".json", "{}");
  DownloadUtils::downloadRepo(Repo::vad, models());
  // 23 side files and the model's two files.
  EXPECT_EQ(log.messagesContaining("Downloaded ").size(), 4u);
  EXPECT_THAT(log.messagesContaining(" files"),
              ElementsAre("Found 25 files to download", "Downloaded 10/25 files", "Downloaded 20/25 files",
                          "Downloaded 25/25 files"));
}

TEST_F(DownloadTest, HubFailuresBecomeTheirErrors) {
  hub.failNext("/tree/main", 503, 1);
  Error error = downloadErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
  EXPECT_EQ(error.kind(), Case::rateLimited);
  EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: Rate limited while listing files");

  publishModel(vadHub, "", vadModel);
  hub.addFile(vadHub, "config.json", "{}");
  hub.failNext("config.json", 404, 1);
  error = downloadErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
  EXPECT_EQ(error.kind(), Case::downloadFailed);
  EXPECT_EQ(std::string(error.what()), "Failed to download config.json: " + DownloadUtils::httpStatusDescription(404));

  hub.failNext("config.json", 429, 1);
  error = downloadErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
  EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: Rate limited while downloading config.json");

  hub.setListingBody(vadHub, "", R"({"error":"Repository not found"})", 404);
  fs::remove_all(models());
  error = downloadErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
  EXPECT_EQ(error.kind(), Case::modelNotFound);
  EXPECT_EQ(std::string(error.what()), "Model file not found: " + vadModel + ".mlmodelc");
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Found 0 files to download"));
}

TEST_F(DownloadTest, ListingPathsThatCouldEscapeAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"file", "../evil.json"},
      {"file", "/etc/evil.json"},
      {"file", "a//b.json"},
      {"file", "./x.json"},
      {"file", "x.json/"},
      {"file", "dir\\..\\x.json"},
      {"directory", vadModel + ".mlmodelc/../../outside"},
      {"file", ""},
  };
  for (const auto& [type, path] : entries) {
    SCOPED_TRACE(path);
    testing_support::LocalHub evilHub;
    setenv("REGISTRY_URL", evilHub.baseUrl().c_str(), 1);
    const auto folder = hub_fixture::writeTinyModel(staging.path(), vadModel);
    evilHub.addFolder(vadHub, vadModel + ".mlmodelc", folder);
    evilHub.addRawListingEntry(vadHub, "", {{"type", type}, {"path", path}, {"size", 4}});
    fs::remove_all(models());
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models()), platform::UnsafePathError);
    EXPECT_EQ(evilHub.downloadCount(), 0u);
    EXPECT_TRUE(filesBelow(models()).empty());
  }
}

TEST_F(DownloadTest, ARefusedListingPathIsQuotedWithItsControlCharactersEscaped) {
  publishModel(vadHub, "", vadModel);
  hub.addRawListingEntry(vadHub, "", {{"type", "file"}, {"path", "evil\x1b[31m\nFAKE \"line\"\\.json"}, {"size", 4}});
  try {
    DownloadUtils::downloadRepo(Repo::vad, models());
    FAIL() << "downloaded";
  } catch (const platform::UnsafePathError& error) {
    EXPECT_THAT(error.what(), HasSubstr(R"(Unsafe path "evil\x1b[31m\nFAKE \"line\"\\.json" in the hub listing of )"));
    EXPECT_EQ(std::string(error.what()).find_first_of("\x1b\n"), std::string::npos);
  }
}

TEST_F(DownloadTest, ASymbolicLinkInTheCacheCannotCarryADownloadOutside) {
  testing_support::TemporaryFolder outside;
  publishModel(vadHub, "", vadModel);
  hub.addRawListingEntry(vadHub, "", {{"type", "file"}, {"path", "link/planted.json"}, {"size", 4}});
  fs::create_directories(models() / "silero-vad-coreml");
  fs::create_directory_symlink(outside.path(), models() / "silero-vad-coreml" / "link");
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models()), platform::UnsafePathError);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(hub.downloadCount(), 0u);
}

TEST_F(DownloadTest, TheTokenNeverReachesALogLine) {
  const std::string token = "hf_do_not_log_me_4242";
  setenv("HF_TOKEN", token.c_str(), 1);
  publishModel(vadHub, "", vadModel);
  hub.failNext("coremldata.bin", 503, 1);
  testing::internal::CaptureStderr();
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models()), Error);
  DownloadUtils::downloadRepo(Repo::vad, models());
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(fileUrl("absent"), "absent", 2, 0.01), Error);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, testing::Not(HasSubstr(token)));
  EXPECT_FALSE(log.entries().empty());
  for (const auto& entry : log.entries()) EXPECT_THAT(entry.message, testing::Not(HasSubstr(token)));
  for (const auto& request : hub.requests()) EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer " + token);
}

}  // namespace download_utils_tests
