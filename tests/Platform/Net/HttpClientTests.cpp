#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Platform/Net/HttpClient.hpp"
#include "Platform/Net/Url.hpp"
#include "Platform/Runtime/CancellationError.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/RecordingProxy.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace http_client_tests {

namespace fs = std::filesystem;
using platform::net::HttpClient;
using platform::net::HttpError;
using platform::net::HttpErrorCase;
using platform::net::ProxyEndpoint;
using platform::net::ProxySettings;
using platform::net::RequestOptions;
using testing::HasSubstr;
using testing_support::LocalHub;
using testing_support::RecordingProxy;
using testing_support::TemporaryFolder;

namespace {

const std::string repo = "Norvane/demo";

std::string fileUrl(const LocalHub& hub, const std::string& path) {
  return hub.baseUrl() + "/" + repo + "/resolve/main/" + path;
}

std::string generated(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = LocalHub::generatedByte(i);
  return bytes;
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  return found;
}

HttpErrorCase caseOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HttpError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no HttpError thrown";
  return HttpErrorCase::transport;
}

class HttpClientTest : public testing::Test {
 protected:
  LocalHub hub;
  TemporaryFolder folder;
  HttpClient client;
};

}  // namespace

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBodyAndSendsTheGivenHeaders) {
  hub.addFile(repo, "config.json", R"({"a":1})");
  RequestOptions options;
  options.headers = {{"Authorization", "Bearer abc"}, {"X-Extra", "1"}};
  const auto response = client.get(fileUrl(hub, "config.json"), options);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"a":1})");
  EXPECT_EQ(response.header("content-type"), "application/octet-stream");
  ASSERT_EQ(hub.requestCount(), 1u);
  const auto request = hub.requests().front();
  EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer abc");
  EXPECT_EQ(request.headers.find("X-Extra")->second, "1");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  hub.failNext("missing", 503);
  EXPECT_EQ(client.get(fileUrl(hub, "missing")).status, 503);
  const auto notFound = client.get(fileUrl(hub, "missing"));
  EXPECT_EQ(notFound.status, 404);
  EXPECT_THAT(notFound.body, HasSubstr("not found"));
}

TEST_F(HttpClientTest, DownloadStreamsToATemporaryFileBesideTheDestinationAndRenamesAtTheEnd) {
  constexpr std::uint64_t size = 3u << 20;
  hub.addGeneratedFile(repo, "weights.bin", size);
  const fs::path destination = folder.path() / "weights.bin";
  RequestOptions options;
  options.maxBodyBytes = 1024;  // far below the size: the body must not be collected in memory
  std::vector<std::uint64_t> seen;
  bool destinationSeenEarly = false;
  bool temporaryBeside = false;
  const auto response = client.download(fileUrl(hub, "weights.bin"), destination, options,
                                        [&](std::uint64_t received, std::optional<std::uint64_t> expected) {
                                          EXPECT_EQ(expected, size);
                                          seen.push_back(received);
                                          destinationSeenEarly |= fs::exists(destination);
                                          for (const auto& name : entries(folder.path())) {
                                            temporaryBeside |= name.string().starts_with(".weights.bin.");
                                          }
                                        });
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), size);
  EXPECT_FALSE(destinationSeenEarly);
  EXPECT_TRUE(temporaryBeside);
  EXPECT_EQ(entries(folder.path()), std::vector<fs::path>{"weights.bin"});
  EXPECT_TRUE(testing_support::readFile(destination) == generated(size));
}

TEST_F(HttpClientTest, DownloadOfAnErrorAnswerWritesNothingAndReplacesNothing) {
  const fs::path destination = folder.path() / "model.bin";
  std::ofstream(destination) << "old";
  const auto response = client.download(fileUrl(hub, "absent.bin"), destination);
  EXPECT_EQ(response.status, 404);
  EXPECT_THAT(response.body, HasSubstr("not found"));
  EXPECT_EQ(testing_support::readFile(destination), "old");
  EXPECT_EQ(entries(folder.path()).size(), 1u);

  hub.addFile(repo, "absent.bin", "new");
  EXPECT_EQ(client.download(fileUrl(hub, "absent.bin"), destination).status, 200);
  EXPECT_EQ(testing_support::readFile(destination), "new");
}

TEST_F(HttpClientTest, AConcurrentStopCancelsAStalledDownloadAtOnceAndLeavesNoFile) {
  hub.addGeneratedFile(repo, "big.bin", 1u << 20);
  hub.stallAfter("big.bin", 64 * 1024);
  std::stop_source stop;
  RequestOptions options;
  options.stop = stop.get_token();
  std::jthread canceller;
  const auto destination = folder.path() / "big.bin";
  EXPECT_THROW(client.download(fileUrl(hub, "big.bin"), destination, options,
                               [&](std::uint64_t received, auto) {
                                 if (received >= 64 * 1024 && !canceller.joinable()) {
                                   canceller = std::jthread([&] { stop.request_stop(); });
                                 }
                               }),
               platform::CancellationError);
  EXPECT_TRUE(entries(folder.path()).empty());
}

TEST_F(HttpClientTest, SilenceLongerThanTheInactivityLimitTimesOut) {
  hub.addGeneratedFile(repo, "slow.bin", 1u << 20);
  hub.stallAfter("slow.bin", 1000);
  RequestOptions options;
  options.inactivityTimeout = std::chrono::milliseconds(200);
  EXPECT_EQ(caseOf([&] { client.download(fileUrl(hub, "slow.bin"), folder.path() / "slow.bin", options); }),
            HttpErrorCase::timedOut);
  EXPECT_TRUE(entries(folder.path()).empty());
  EXPECT_EQ(caseOf([&] { client.get(fileUrl(hub, "slow.bin"), options); }), HttpErrorCase::timedOut);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAddressesAreFetched) {
  const std::string port = std::to_string(hub.port());
  const std::vector<std::pair<std::string, HttpErrorCase>> cases = {
      {"file:///etc/passwd", HttpErrorCase::unsupportedScheme},
      {"ftp://127.0.0.1:" + port + "/x", HttpErrorCase::unsupportedScheme},
      {"gopher://127.0.0.1:" + port + "/x", HttpErrorCase::unsupportedScheme},
      {"dict://127.0.0.1:" + port + "/x", HttpErrorCase::unsupportedScheme},
      {"127.0.0.1:" + port + "/x", HttpErrorCase::invalidUrl},
      {"http://127.0.0.1:" + port + "/a b", HttpErrorCase::invalidUrl},
      {"http://", HttpErrorCase::invalidUrl},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(caseOf([&] { client.get(url); }), expected);
    EXPECT_EQ(caseOf([&] { client.download(url, folder.path() / "x"); }), expected);
  }
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(entries(folder.path()).empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttpAddresses) {
  hub.addFile(repo, "real.json", "{}");
  hub.redirect("/moved", fileUrl(hub, "real.json"));
  hub.redirect("/to-file", "file:///etc/passwd");
  const auto moved = client.get(hub.baseUrl() + "/moved");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "{}");
  EXPECT_EQ(moved.url, fileUrl(hub, "real.json"));
  EXPECT_EQ(caseOf([&] { client.download(hub.baseUrl() + "/to-file", folder.path() / "passwd"); }),
            HttpErrorCase::unsupportedScheme);
  EXPECT_TRUE(entries(folder.path()).empty());
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  RequestOptions options;
  options.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  EXPECT_EQ(caseOf([&] { client.get(hub.baseUrl() + "/x", options); }), HttpErrorCase::invalidHeader);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(HttpClientTest, BodyKeptInMemoryIsBounded) {
  hub.addGeneratedFile(repo, "large.json", 100000);
  RequestOptions options;
  options.maxBodyBytes = 4096;
  EXPECT_EQ(caseOf([&] { client.get(fileUrl(hub, "large.json"), options); }), HttpErrorCase::bodyTooLarge);
}

TEST(HttpClientProxyTest, ProxyEnvironmentIsIgnoredAndOnlyTheGivenProxyIsUsed) {
  LocalHub hub;
  RecordingProxy proxy;
  hub.addFile(repo, "a.json", "direct");
  const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing_support::ScopedEnvironment environment;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.set(name, proxyAddress);
  }
  environment.set("no_proxy", "127.0.0.1,localhost");
  environment.set("NO_PROXY", "127.0.0.1,localhost");

  EXPECT_EQ(HttpClient().get(fileUrl(hub, "a.json")).body, "direct");
  EXPECT_TRUE(proxy.requestLines().empty());

  // The https proxy serves only https addresses.
  const HttpClient httpsOnly(ProxySettings{std::nullopt, ProxyEndpoint{"127.0.0.1", proxy.port()}});
  EXPECT_EQ(httpsOnly.get(fileUrl(hub, "a.json")).body, "direct");
  EXPECT_TRUE(proxy.requestLines().empty());

  // A configured proxy carries the request although no_proxy names the host.
  const HttpClient viaProxy(ProxySettings{ProxyEndpoint{"127.0.0.1", proxy.port()}, std::nullopt});
  EXPECT_EQ(viaProxy.get(fileUrl(hub, "a.json")).body, "via proxy");
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"GET " + fileUrl(hub, "a.json") + " HTTP/1.1"});
  EXPECT_EQ(hub.requestCount(), 2u);

  EXPECT_THROW(httpsOnly.get("https://127.0.0.1:9/x"), HttpError);
  ASSERT_EQ(proxy.requestLines().size(), 2u);
  EXPECT_EQ(proxy.requestLines()[1], "CONNECT 127.0.0.1:9 HTTP/1.1");
}

TEST(UrlTest, CredentialsAreRedacted) {
  using platform::net::redactCredentials;
  EXPECT_EQ(redactCredentials("http://user:secret@proxy.local:3128"), "http://***@proxy.local:3128");
  EXPECT_EQ(redactCredentials("http://user@proxy.local:3128/p@th"), "http://***@proxy.local:3128/p@th");
  EXPECT_EQ(redactCredentials("user:secret@proxy.local:3128"), "***@proxy.local:3128");
  EXPECT_EQ(redactCredentials("http://a:b@c@proxy.local:1"), "http://***@proxy.local:1");
  EXPECT_EQ(redactCredentials("http://proxy.local:3128/x@y"), "http://proxy.local:3128/x@y");
}

TEST(UrlTest, ParsesPortsOnlyWhenGivenAndEncodesPathBytes) {
  const auto withPort = platform::net::parseUrl("HTTP://u:p@host.example:8080/a");
  ASSERT_TRUE(withPort);
  EXPECT_EQ(withPort->scheme, "http");
  EXPECT_EQ(withPort->host, "host.example");
  EXPECT_EQ(withPort->port, 8080);
  EXPECT_EQ(withPort->user, "u");
  EXPECT_EQ(withPort->password, "p");
  EXPECT_EQ(platform::net::parseUrl("http://host.example/a")->port, std::nullopt);
  EXPECT_FALSE(platform::net::parseUrl("not a url"));
  EXPECT_EQ(platform::net::percentEncodePath("dir/a b%c?#é.bin"), "dir/a%20b%25c%3F%23%C3%A9.bin");
}

}  // namespace http_client_tests
