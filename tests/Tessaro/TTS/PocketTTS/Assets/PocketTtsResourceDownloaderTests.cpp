/*
 * Checks when PocketTTS models, constants, voices and the separate Mimi encoder are fetched, using
 * a test hub that records every request and can be told what to answer. Whatever is already on
 * disk must cause no request, so many tests compare request counts before and after a call.
 * Encoder files gather in a partial folder, and the final folder appears only once the download
 * has succeeded, because its presence is what later calls take as a cache hit. The listing comes
 * from the server, so several tests feed in paths, types and bodies that it should not contain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Tessaro/TTS/PocketTTS/PocketTtsHub.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace pocket_tts_resource_downloader_tests {

namespace {

namespace fs = std::filesystem;
namespace fixtures = testing_support::pocket_tts;
using pocket_tts_hub::encoder;
using pocket_tts_hub::repository;
using tessaro::PocketTTSError;
using tessaro::PocketTTSErrorCase;
using tessaro::PocketTtsResourceDownloader;
using testing::ElementsAre;

// Adds helpers to the hub fixture for placing the repository on disk, publishing encoder files and
// catching the downloader's error.
class PocketTtsResourceDownloaderTest : public pocket_tts_hub::PocketTtsHubTest {
 protected:
  // The five required entries on disk, without any content.
  void placeRequiredEntries() {
    // Empty folders are enough because the cache check looks for the entries and not for what is
    // in them.
    for (const auto& name : fixtures::generationModels) fs::create_directories(repoFolder() / (name + ".mlmodelc"));
    fs::create_directories(repoFolder() / "constants_bin");
  }

  void publishEncoderFile(const std::string& path, const std::string& content) {
    hub.addFile(repository, encoder + "/" + path, content);
  }

  // The leading space and the word order pick out the "Downloaded n/m" lines and leave out "Found
  // 6 files in Mimi encoder".
  std::vector<std::string> progressLines() const { return log.messagesContaining(" Mimi encoder files"); }

  static PocketTTSError downloadErrorOf(const std::function<void()>& action) {
    auto error = testing_support::errorThrownBy<PocketTTSError>(action);
    // Without the expected error there is nothing to return, so the test fails here.
    if (!error) throw std::logic_error("no PocketTTSError");
    return *error;
  }
};

}  // namespace

TEST_F(PocketTtsResourceDownloaderTest, FiveEntriesPresentMakeNoRequest) {
  placeRequiredEntries();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(), repoFolder());
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "PocketTTS models found in cache"));
}

TEST_F(PocketTtsResourceDownloaderTest, OneMissingEntryRunsTheRepositoryDownloadWhichSkipsWhatIsThere) {
  publishRepository(true);
  // Fills the local folder first, so that exactly one of the required entries is missing after the
  // next line.
  fixtures::writeRepository(repoFolder());
  fs::remove_all(repoFolder() / "flow_decoder.mlmodelc");
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(), repoFolder());
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Downloading PocketTTS models from HuggingFace..."));
  EXPECT_TRUE(fs::exists(repoFolder() / "flow_decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_GT(requestsFor("flow_decoder.mlmodelc/", false), 0u);
  // The entries still on disk must not be fetched again, although the missing one started a
  // download of the repository.
  EXPECT_EQ(requestsFor("cond_step.mlmodelc/", false), 0u);
  EXPECT_EQ(requestsFor("constants_bin/", false), 0u);
  EXPECT_FALSE(fs::exists(encoderFolder()));  // voice cloning's encoder is not part of it
}

TEST_F(PocketTtsResourceDownloaderTest, EmptyHomeDownloadsTheWholeRepositoryIntoTheCacheFolder) {
  publishRepository();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(), repoFolder());
  // Loads from what was just downloaded, which shows that the files arrived whole and in the
  // places where the loader looks for them.
  const auto bundle = PocketTtsResourceDownloader::ensureConstants(repoFolder());
  EXPECT_EQ(bundle.textEmbedTable.size(), 4097024u);
  EXPECT_EQ(PocketTtsResourceDownloader::ensureVoice("alba", repoFolder()).promptLength, 125);
  // Once everything is there, a second call must be answered from disk alone.
  const auto before = hub.requestCount();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(), repoFolder());
  EXPECT_EQ(hub.requestCount(), before);
}

TEST_F(PocketTtsResourceDownloaderTest, EncoderFilesKeepTheirFoldersAndListedShapes) {
  placeRequiredEntries();
  publishEncoderFile("coremldata.bin", "description");
  publishEncoderFile("weights/weight.bin", "weights");
  publishEncoderFile("weights/deeper/more.bin", "more");
  publishEncoderFile("empty.bin", "");
  // A listing entry without a size is still downloaded.
  hub.addFileWithoutSize(repository, encoder + "/unsized.bin", "unsized");
  hub.addFile(repository, "analytics/coremldata.bin", "outside the prefix");
  // A path that doesn't start with the encoder's prefix is kept in full below the encoder folder,
  // so it ends up in analytics/ there and can't overwrite the encoder's own coremldata.bin.
  hub.addRawListingEntry(repository, encoder, {{"type", "file"}, {"path", "analytics/coremldata.bin"}, {"size", 18}});
  // Entries of another type, or of none, are passed over and don't add to the file count.
  hub.addRawListingEntry(repository, encoder, {{"type", "link"}, {"path", encoder + "/link"}});
  hub.addRawListingEntry(repository, encoder, {{"path", encoder + "/typeless"}});

  EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), encoderFolder());
  EXPECT_EQ(testing_support::readFile(encoderFolder() / "coremldata.bin"), "description");
  EXPECT_EQ(testing_support::readFile(encoderFolder() / "weights" / "weight.bin"), "weights");
  EXPECT_EQ(testing_support::readFile(encoderFolder() / "weights" / "deeper" / "more.bin"), "more");
  EXPECT_EQ(testing_support::readFile(encoderFolder() / "unsized.bin"), "unsized");
  EXPECT_EQ(testing_support::readFile(encoderFolder() / "analytics" / "coremldata.bin"), "outside the prefix");
  EXPECT_TRUE(fs::is_regular_file(encoderFolder() / "empty.bin"));
  EXPECT_EQ(fs::file_size(encoderFolder() / "empty.bin"), 0u);
  // A file listed with size 0 is created locally without asking for it.
  EXPECT_EQ(requestsFor("empty.bin", false), 0u);
  EXPECT_FALSE(fs::exists(partialFolder()));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Downloading Mimi encoder for voice cloning..."));
  // The six are coremldata.bin, the two below weights, empty.bin, unsized.bin and the analytics
  // one; the link and the typeless entry are left out.
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Found 6 files in Mimi encoder"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Mimi encoder download complete"));

  const auto before = hub.requestCount();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), encoderFolder());
  EXPECT_EQ(hub.requestCount(), before);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Mimi encoder found in cache"));
}

TEST_F(PocketTtsResourceDownloaderTest, ProgressAfterEveryFifthFileAndTheLast) {
  placeRequiredEntries();
  // With 12 files the lines come after 5, 10 and 12: the last file is reported even though 12 is
  // no multiple of five.
  for (int i = 0; i < 12; ++i) publishEncoderFile("f" + std::to_string(100 + i), "x");
  PocketTtsResourceDownloader::ensureMimiEncoder();
  EXPECT_THAT(progressLines(), ElementsAre("Downloaded 5/12 Mimi encoder files", "Downloaded 10/12 Mimi encoder files",
                                           "Downloaded 12/12 Mimi encoder files"));
}

TEST_F(PocketTtsResourceDownloaderTest, TokenGoesWithListingsOnly) {
  const pocket_tts_hub::ScopedEnvironment token("HF_TOKEN", "secret-token");
  placeRequiredEntries();
  publishEncoderFile("a.bin", "a");
  publishEncoderFile("sub/b.bin", "b");
  PocketTtsResourceDownloader::ensureMimiEncoder();
  std::size_t listings = 0;
  std::size_t files = 0;
  // The token is needed on each listing and must be absent from each file request, so every
  // request is sorted into one of the two groups.
  for (const auto& request : hub.requests()) {
    const auto authorization = request.headers.find("Authorization");
    if (request.isListing()) {
      ++listings;
      ASSERT_NE(authorization, request.headers.end());
      EXPECT_EQ(authorization->second, "Bearer secret-token");
    } else {
      ++files;
      EXPECT_EQ(authorization, request.headers.end()) << request.path;
    }
  }
  // One listing for the encoder folder and one for sub. The exact counts also keep the loop above
  // from passing on no requests at all.
  EXPECT_EQ(listings, 2u);
  EXPECT_EQ(files, 2u);
  // The token must not show up in any log message.
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.message.find("secret-token"), std::string::npos);
}

TEST_F(PocketTtsResourceDownloaderTest, FailedFileKeepsTheOthersAndTheNextCallFetchesOnlyTheRest) {
  placeRequiredEntries();
  for (int i = 0; i < 5; ++i) publishEncoderFile("f" + std::to_string(i), "content " + std::to_string(i));
  // Files are fetched in listed order, so failing f2 leaves f0 and f1 done and f3 and f4 not yet
  // tried.
  hub.failNext(encoder + "/f2", 404);
  const auto error = downloadErrorOf([] { PocketTtsResourceDownloader::ensureMimiEncoder(); });
  EXPECT_EQ(error.kind(), PocketTTSErrorCase::downloadFailed);
  EXPECT_STREQ(error.what(), "Download failed: Failed to download mimi_encoder.mlmodelc/f2");
  EXPECT_FALSE(fs::exists(encoderFolder()));  // never "found in cache" half done
  // What was fetched before the failure stays in the partial folder for the next call to build on,
  // while the failed file leaves nothing behind.
  EXPECT_TRUE(fs::exists(partialFolder() / "f1"));
  EXPECT_FALSE(fs::exists(partialFolder() / "f2"));

  // The retry fails at the same file with another status. It must end in an error again and must
  // not take the leftovers for a finished encoder.
  hub.failNext(encoder + "/f2", 500);
  EXPECT_THROW(PocketTtsResourceDownloader::ensureMimiEncoder(), PocketTTSError);
  EXPECT_FALSE(log.contains(platform::LogLevel::info, "Mimi encoder found in cache"));

  // Counted after both failures, so the difference below belongs to the successful call alone.
  const auto filesBefore = requestsFor(encoder + "/f", false);
  EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), encoderFolder());
  EXPECT_EQ(requestsFor(encoder + "/f", false), filesBefore + 3);  // f2, f3, f4
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing_support::readFile(encoderFolder() / ("f" + std::to_string(i))), "content " + std::to_string(i));
  }
  // Success leaves no partial folder behind, so nothing stale can be picked up later.
  EXPECT_FALSE(fs::exists(partialFolder()));
}

TEST_F(PocketTtsResourceDownloaderTest, UnsafeListedPathsAreRefusedBeforeAnyFileIsFetched) {
  placeRequiredEntries();
  publishEncoderFile("a.bin", "a");
  // Covers parent steps, an absolute path, a "." part, an empty part and a prefix with no name
  // after it. A folder entry is refused just like a file entry.
  for (const char* path : {"mimi_encoder.mlmodelc/../../escape.bin", "/etc/escape.bin", "../escape.bin",
                           "mimi_encoder.mlmodelc/./x", "mimi_encoder.mlmodelc//x", "mimi_encoder.mlmodelc/"}) {
    for (const char* type : {"file", "directory"}) {
      SCOPED_TRACE(std::string(type) + " " + path);
      // The valid a.bin stands before the bad entry. Zero downloads therefore show that the whole
      // listing is checked first, and not each path just before its own fetch.
      hub.setListingBody(repository, encoder,
                         nlohmann::json::array({{{"type", "file"}, {"path", encoder + "/a.bin"}, {"size", 1}},
                                                {{"type", type}, {"path", path}, {"size", 1}}})
                             .dump());
      EXPECT_THROW(PocketTtsResourceDownloader::ensureMimiEncoder(), platform::UnsafePathError);
      EXPECT_EQ(hub.downloadCount(), 0u);
    }
  }
  EXPECT_FALSE(fs::exists(encoderFolder()));
  // Looks outside the encoder folder, where a ".." that was followed could have put the file.
  EXPECT_FALSE(fs::exists(home.path() / ".cache" / "tessaro" / "escape.bin"));
  EXPECT_FALSE(fs::exists(repoFolder() / "escape.bin"));
}

TEST_F(PocketTtsResourceDownloaderTest, FoldersAreListedOnceAndOnlyInsideTheListedOne) {
  placeRequiredEntries();
  publishEncoderFile("sub/a.bin", "a");
  // These entries would lead a plain recursive walk astray: the folder lists itself, sub turns up
  // twice, sub lists its parent and itself, and one entry points outside the encoder. Two listings
  // in total mean that each folder was visited once and the outside one not at all.
  hub.addRawListingEntry(repository, encoder, {{"type", "directory"}, {"path", encoder}});
  hub.addRawListingEntry(repository, encoder, {{"type", "directory"}, {"path", encoder + "/sub"}});
  hub.addRawListingEntry(repository, encoder + "/sub", {{"type", "directory"}, {"path", encoder}});
  hub.addRawListingEntry(repository, encoder + "/sub", {{"type", "directory"}, {"path", encoder + "/sub"}});
  hub.addRawListingEntry(repository, encoder + "/sub", {{"type", "directory"}, {"path", "constants_bin"}});
  EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), encoderFolder());
  EXPECT_EQ(hub.listingCount(), 2u);
  EXPECT_EQ(testing_support::readFile(encoderFolder() / "sub" / "a.bin"), "a");
}

TEST_F(PocketTtsResourceDownloaderTest, ListingAnswersThatAreNotFileLists) {
  placeRequiredEntries();
  struct Case {
    const char* body;
    int status;
    const char* error;  // nullptr: succeeds
  };
  // The body decides and not the status: a valid array succeeds even with a 500, an object in
  // place of the array fails, and a single element that is no object spoils the whole list. An
  // empty array is well formed but gives no files, hence its different message.
  const Case cases[] = {
      {"[]", 200, "Download failed: Failed to download Mimi encoder model"},
      {R"({"error":"Entry not found"})", 404, "Download failed: Failed to list Mimi encoder files"},
      {R"([{"type":"file","path":"mimi_encoder.mlmodelc/a.bin","size":1}, 3])", 200,
       "Download failed: Failed to list Mimi encoder files"},
      {R"([{"type":"file","path":"mimi_encoder.mlmodelc/a.bin","size":1}])", 500, nullptr},  // decoded all the same
  };
  publishEncoderFile("a.bin", "a");
  // Only the last row succeeds. It has to stay last, because the encoder folder it leaves would
  // turn later calls into cache hits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    hub.setListingBody(repository, encoder, c.body, c.status);
    if (c.error) {
      EXPECT_STREQ(downloadErrorOf([] { PocketTtsResourceDownloader::ensureMimiEncoder(); }).what(), c.error);
    } else {
      EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), encoderFolder());
    }
  }
  // Removes the result of the last row; otherwise the next call would find the encoder in the
  // cache and never ask for a listing.
  fs::remove_all(encoderFolder());
  hub.setListingBody(repository, encoder, "not json");
  // A body that isn't JSON at all comes out as the parser's own exception and not as a
  // PocketTTSError.
  EXPECT_THROW(PocketTtsResourceDownloader::ensureMimiEncoder(), nlohmann::json::parse_error);
}

TEST_F(PocketTtsResourceDownloaderTest, SubFolderThatDoesNotListIsSkipped) {
  placeRequiredEntries();
  publishEncoderFile("a.bin", "a");
  publishEncoderFile("sub/b.bin", "b");
  // A failed listing of the top folder ends the download, but one of a subfolder only leaves that
  // subfolder out.
  hub.setListingBody(repository, encoder + "/sub", R"({"error":"busy"})", 503);
  EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), encoderFolder());
  EXPECT_TRUE(fs::exists(encoderFolder() / "a.bin"));
  EXPECT_FALSE(fs::exists(encoderFolder() / "sub"));
}

}  // namespace pocket_tts_resource_downloader_tests
