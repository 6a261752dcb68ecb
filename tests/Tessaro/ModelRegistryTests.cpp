#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelRegistry.hpp"
#include "tests/Tessaro/HubFixture.hpp"

namespace model_registry_tests {

using platform::net::ProxyEndpoint;
using tessaro::DownloadUtils;
using tessaro::ModelRegistry;
using testing::HasSubstr;

namespace {

void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

class RegistryTest : public hub_fixture::HubTest {};

}  // namespace

TEST_F(RegistryTest, BaseUrlComesFromTheEnvironmentInOrderAndEndpointsAreBuiltVerbatim) {
  setenv("REGISTRY_URL", "http://first.example", 1);
  setenv("MODEL_REGISTRY_URL", "http://second.example", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "http://first.example");
  unsetenv("REGISTRY_URL");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://second.example");
  unsetenv("MODEL_REGISTRY_URL");
  EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
  setenv("MODEL_REGISTRY_URL", "", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "");  // an empty variable counts as set
  unsetenv("MODEL_REGISTRY_URL");

  setenv("REGISTRY_URL", "http://hub.example/", 1);
  EXPECT_EQ(ModelRegistry::apiModels("Norvane/x", "tree/main"), "http://hub.example//api/models/Norvane/x/tree/main");
  setenv("REGISTRY_URL", "http://hub.example", 1);
  EXPECT_EQ(ModelRegistry::resolveModel("Norvane/x", "a/b.bin"), "http://hub.example/Norvane/x/resolve/main/a/b.bin");
  EXPECT_EQ(ModelRegistry::apiDatasets("N/d", "tree/main"), "http://hub.example/api/datasets/N/d/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDataset("N/d", "f.txt"), "http://hub.example/datasets/N/d/resolve/main/f.txt");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("N/d"), "http://hub.example/datasets/N/d/resolve/main");

  try {
    ModelRegistry::resolveModel("Norvane/x", "a file with blanks");
    FAIL() << "no error";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(error.kind(), ModelRegistry::ErrorCase::invalidURL);
    EXPECT_STREQ(error.what(), "Invalid URL construction: http://hub.example/Norvane/x/resolve/main/a file with blanks");
  }

  // Credentials in the base address never reach the error's text (which goes to logs).
  setenv("REGISTRY_URL", "http://reader:s3cret@hub.example", 1);
  try {
    ModelRegistry::apiModels("Norvane/x", "bad path");
    FAIL() << "no error";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_STREQ(error.what(), "Invalid URL construction: http://***@hub.example/api/models/Norvane/x/bad path");
    EXPECT_EQ(error.url(), "http://reader:s3cret@hub.example/api/models/Norvane/x/bad path");
  }
}

TEST_F(RegistryTest, HostBaseUrlOverridesTheEnvironmentForGood) {
  ModelRegistry::setBaseURL("http://host.example");
  setenv("REGISTRY_URL", "http://env.example", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "http://host.example");
}

TEST_F(RegistryTest, TokenVariablesInTheirOrderReachTheHubAsBearerHeader) {
  struct Row {
    std::optional<std::string> hf, hub, api;
    std::optional<std::string> token;
  };
  const Row rows[] = {
      {{}, {}, {}, {}},
      {"a", "b", "c", "a"},
      {{}, "b", "c", "b"},
      {{}, {}, "c", "c"},
      {"", "b", {}, ""},  // an empty HF_TOKEN still wins
  };
  hub.addFile("Norvane/t", "x.json", "{}");
  for (const Row& row : rows) {
    setOrUnset("HF_TOKEN", row.hf);
    setOrUnset("HUGGING_FACE_HUB_TOKEN", row.hub);
    setOrUnset("HUGGINGFACEHUB_API_TOKEN", row.api);
    EXPECT_EQ(DownloadUtils::huggingFaceToken(), row.token);
    const auto response = DownloadUtils::fetchWithAuth(ModelRegistry::resolveModel("Norvane/t", "x.json"));
    EXPECT_EQ(response.status, 200);
    const auto headers = hub.requests().back().headers;
    const auto authorization = headers.find("Authorization");
    if (row.token) {
      ASSERT_NE(authorization, headers.end());
      EXPECT_EQ(authorization->second, row.token->empty() ? "Bearer" : "Bearer " + *row.token);
    } else {
      EXPECT_EQ(authorization, headers.end());
    }
  }
}

TEST_F(RegistryTest, ProxiesComeFromTheTwoLowerCaseVariablesOnly) {
  struct Row {
    std::optional<std::string> https, http;
    std::optional<ProxyEndpoint> expectHttps, expectHttp;
  };
  const Row rows[] = {
      {{}, {}, {}, {}},
      {"http://secure.proxy:8443", {}, ProxyEndpoint{"secure.proxy", 8443}, {}},
      {{}, "http://plain.proxy:3128", {}, ProxyEndpoint{"plain.proxy", 3128}},
      {"http://s:1", "http://p:2", ProxyEndpoint{"s", 1}, ProxyEndpoint{"p", 2}},
      {"http://no-port.proxy", "http://plain.proxy:3128", {}, ProxyEndpoint{"plain.proxy", 3128}},
      {"not a url", "plain.proxy:3128", {}, {}},
  };
  setenv("HTTPS_PROXY", "http://upper.case:1", 1);
  setenv("ALL_PROXY", "http://all:1", 1);
  for (const Row& row : rows) {
    setOrUnset("https_proxy", row.https);
    setOrUnset("http_proxy", row.http);
    const auto settings = ModelRegistry::configureProxySettings();
    if (!row.expectHttps && !row.expectHttp) {
      EXPECT_EQ(settings, std::nullopt);
      continue;
    }
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, row.expectHttps);
    EXPECT_EQ(settings->http, row.expectHttp);
  }
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "Invalid HTTPS proxy URL: http://no-port.proxy"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Configured HTTP proxy: plain.proxy:3128"));
}

TEST_F(RegistryTest, ProxyCredentialsNeverReachALogLine) {
  setenv("https_proxy", "http://alice:s3cr3t-pw@proxy.example", 1);   // no port: rejected
  setenv("http_proxy", "http://bob:hunter2-pw@proxy.example:3128", 1);  // accepted
  testing::internal::CaptureStderr();
  const auto settings = ModelRegistry::configureProxySettings();
  const std::string console = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->http, (ProxyEndpoint{"proxy.example", 3128}));
  EXPECT_THAT(console, HasSubstr("Invalid HTTPS proxy URL: http://***@proxy.example"));
  for (const auto& entry : log.entries()) {
    EXPECT_THAT(entry.message, testing::Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(entry.message, testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(entry.message, testing::Not(HasSubstr("alice")));
  }
  EXPECT_THAT(console, testing::Not(HasSubstr("s3cr3t")));
}

TEST_F(RegistryTest, SharedSessionUsesTheEnvironmentProxyAndOnlyThatOne) {
  testing_support::RecordingProxy proxy;
  hub.addFile("Norvane/p", "a.json", "direct");
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);  // not consulted
  const auto response = DownloadUtils::fetchWithAuth(ModelRegistry::resolveModel("Norvane/p", "a.json"));
  EXPECT_EQ(response.body, "via proxy");
  EXPECT_EQ(hub.requestCount(), 0u);
  ASSERT_EQ(proxy.requestLines().size(), 1u);
  EXPECT_THAT(proxy.requestLines()[0], HasSubstr("/Norvane/p/resolve/main/a.json"));
}

}  // namespace model_registry_tests
