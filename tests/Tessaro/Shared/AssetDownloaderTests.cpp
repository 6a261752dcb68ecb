#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Net/HttpClient.hpp"
#include "Tessaro/Shared/AssetDownloader.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace asset_downloader_tests {

namespace {

namespace fs = std::filesystem;
namespace AssetDownloader = tessaro::AssetDownloader;
using platform::LogLevel;
using testing_support::LocalHub;
using testing_support::SystemLogCapture;
using testing_support::TemporaryFolder;

class AssetDownloaderTest : public testing::Test {
 protected:
  AssetDownloaderTest() { hub.addFile("assets/voices", "voice.bin", "voice bytes"); }

  std::string url(const std::string& path = "voice.bin") const {
    return hub.baseUrl() + "/assets/voices/resolve/main/" + path;
  }
  AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skipIfExists = false) const {
    return {"voice", url(), folder.path() / "cache" / "voices" / "voice.bin", skipIfExists, std::move(mode)};
  }
  // Entries the downloader's logger wrote.
  std::vector<platform::SystemLogEntry> entries() const {
    std::vector<platform::SystemLogEntry> found;
    for (const auto& entry : log.entries()) {
      if (entry.category == "AssetDownloader") found.push_back(entry);
    }
    return found;
  }
  std::vector<fs::path> filesIn(const fs::path& dir) const {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
    return found;
  }

  testing_support::TemporaryHome home;
  TemporaryFolder folder;
  LocalHub hub;
  platform::net::HttpClient session;
  tessaro::AppLogger logger{"AssetDownloader"};
  SystemLogCapture log;
};

TEST_F(AssetDownloaderTest, BothModesFetchIntoMissingFoldersAndLog) {
  for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
    const auto wanted = descriptor(mode);
    fs::remove_all(folder.path() / "cache");
    log.clear();
    EXPECT_EQ(AssetDownloader::ensure(wanted, session, logger), wanted.destinationURL);
    EXPECT_EQ(testing_support::readFile(wanted.destinationURL), "voice bytes");
    EXPECT_THAT(filesIn(wanted.destinationURL.parent_path()), testing::ElementsAre("voice.bin"));
    const auto logged = entries();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, LogLevel::info);
    EXPECT_EQ(logged[0].message, "Downloading voice\u2026");
    EXPECT_EQ(logged[1].message, "Cached voice at " + wanted.destinationURL.string());
  }
  EXPECT_EQ(hub.downloadCount(), 2u);
}

TEST_F(AssetDownloaderTest, SkipIfExistsFetchesNothingWhileTheOtherModeReplaces) {
  const auto wanted = descriptor(AssetDownloader::TransferMode::file(), true);
  fs::create_directories(wanted.destinationURL.parent_path());
  std::ofstream(wanted.destinationURL) << "old";
  EXPECT_EQ(AssetDownloader::ensure(wanted, session, logger), wanted.destinationURL);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(testing_support::readFile(wanted.destinationURL), "old");

  // Without the skip, the default mover removes what is there, even a folder.
  fs::remove(wanted.destinationURL);
  fs::create_directories(wanted.destinationURL / "inner");
  auto refetch = wanted;
  refetch.skipIfExists = false;
  AssetDownloader::ensure(refetch, session, logger);
  EXPECT_EQ(testing_support::readFile(wanted.destinationURL), "voice bytes");
  EXPECT_EQ(hub.requestCount(), 1u);
}

TEST_F(AssetDownloaderTest, OnlySuccessStatusesAreAccepted) {
  struct Case {
    int status;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{299, true}, {300, false}, {404, false}, {500, false}}) {
    for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
      const auto wanted = descriptor(mode);
      fs::remove_all(folder.path() / "cache");
      hub.failNext("voice.bin", c.status);
      try {
        AssetDownloader::ensure(wanted, session, logger);
        EXPECT_TRUE(c.accepted) << c.status;
        EXPECT_EQ(testing_support::readFile(wanted.destinationURL), "scripted " + std::to_string(c.status));
      } catch (const AssetDownloader::Error& error) {
        EXPECT_FALSE(c.accepted) << c.status;
        EXPECT_EQ(error.statusCode(), c.status);
        EXPECT_EQ(std::string(error.what()),
                  "Unexpected response (status " + std::to_string(c.status) + ") while downloading voice");
        // Nothing was written, not even a partial file.
        EXPECT_THAT(filesIn(wanted.destinationURL.parent_path()), testing::IsEmpty()) << c.status;
      }
    }
  }
}

TEST_F(AssetDownloaderTest, AddressesThatAreNotHttpGiveStatusMinusOne) {
  const fs::path local = folder.path() / "local.bin";
  std::ofstream(local) << "local";
  auto wanted = descriptor(AssetDownloader::TransferMode::data());
  wanted.remoteURL = "file://" + local.string();
  try {
    AssetDownloader::ensure(wanted, session, logger);
    ADD_FAILURE() << "a file address was fetched";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.statusCode(), -1);
    EXPECT_STREQ(error.what(), "Unexpected response (status -1) while downloading voice");
  }
  EXPECT_THROW(AssetDownloader::fetchData(wanted.remoteURL, "voice", session, logger), AssetDownloader::Error);
}

TEST_F(AssetDownloaderTest, WriterMoverAndTransportFailuresPassOnUnchanged) {
  struct WriterFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const auto failingWriter = AssetDownloader::TransferMode::data(
      [](const std::string&, const fs::path&) { throw WriterFailure("disk full"); });
  const auto failingMover = AssetDownloader::TransferMode::file(
      [](const fs::path&, const fs::path&) { throw WriterFailure("no room"); });
  for (const auto& mode : {failingWriter, failingMover}) {
    const auto wanted = descriptor(mode);
    log.clear();
    EXPECT_THROW(AssetDownloader::ensure(wanted, session, logger), WriterFailure);
    EXPECT_THAT(filesIn(wanted.destinationURL.parent_path()), testing::IsEmpty());
    EXPECT_EQ(entries().size(), 1u);  // "Downloading", never "Cached"
  }

  std::string closed;
  {
    LocalHub gone;
    closed = gone.baseUrl() + "/assets/voices/resolve/main/voice.bin";
  }
  EXPECT_THROW(AssetDownloader::fetchData(closed, "voice", session, logger), platform::net::HttpError);
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBodyAndLogsWithoutCredentials) {
  EXPECT_EQ(AssetDownloader::fetchData(url(), "voice", session, logger), "voice bytes");
  const auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, LogLevel::debug);
  EXPECT_EQ(logged[0].message, "Fetching voice from " + url());

  hub.failNext("voice.bin", 404);
  EXPECT_THROW(AssetDownloader::fetchData(url(), "voice", session, logger), AssetDownloader::Error);

  log.clear();
  const std::string withCredentials = "http://user:secret@127.0.0.1:" + std::to_string(hub.port()) +
                                      "/assets/voices/resolve/main/voice.bin";
  AssetDownloader::fetchData(withCredentials, "voice", session, logger);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_THAT(entries()[0].message, testing::Not(testing::HasSubstr("secret")));
}

TEST_F(AssetDownloaderTest, TheDefaultWriterReplacesAtomically) {
  const fs::path target = folder.path() / "asset.txt";
  std::ofstream(target) << "old contents";
  AssetDownloader::defaultDataWriter("new", target);
  EXPECT_EQ(testing_support::readFile(target), "new");
  EXPECT_THAT(filesIn(folder.path()), testing::ElementsAre("asset.txt"));
  EXPECT_THROW(AssetDownloader::defaultDataWriter("x", folder.path() / "missing" / "asset.txt"), std::exception);
}

}  // namespace

}  // namespace asset_downloader_tests
