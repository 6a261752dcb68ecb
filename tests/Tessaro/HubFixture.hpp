#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelRegistry.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/RecordingProxy.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace hub_fixture {

// A small valid compiled model: y = relu(x) x 2 over [1, 2].
inline std::filesystem::path writeTinyModel(const std::filesystem::path& folder, const std::string& name) {
  using platform::ml::MLMultiArrayDataType;
  platform::ml::ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float32, {1, 2})
      .constant("two", MLMultiArrayDataType::float32, {1}, {2})
      .op("relu", {"x"}, {"r"})
      .op("mul", {"r", "two"}, {"y"})
      .output("y", MLMultiArrayDataType::float32, {1, 2});
  return writer.writeCompiled(folder, name);
}

// Points the package's hub at a local hub, with no token and no proxy in the environment, and
// gives the test a fresh home and models directory. Every hub variable (which the tests also
// set themselves), the registry's base address and the shared session are put back as they
// were at the end.
class HubTest : public testing::Test {
 protected:
  HubTest() {
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "no_proxy", "NO_PROXY"}) {
      environment.unset(name);
    }
    environment.set("REGISTRY_URL", hub.baseUrl());
  }
  ~HubTest() override {
    tessaro::ModelRegistry::clearBaseURL();
    // A session made during the test took the test's proxy variables.
    tessaro::DownloadUtils::resetSharedSession();
  }

  // Builds a model with the writer and publishes its files at `hubPrefix`/`name`.mlmodelc.
  void publishModel(const std::string& repository, const std::string& hubPrefix, const std::string& name) {
    const auto folder = writeTinyModel(staging.path(), name);
    const std::string prefix = hubPrefix.empty() ? name + ".mlmodelc" : hubPrefix + "/" + name + ".mlmodelc";
    hub.addFolder(repository, prefix, folder);
  }

  std::filesystem::path models() const { return home.path() / "models"; }

  testing_support::ScopedEnvironment environment;
  testing_support::TemporaryHome home;
  testing_support::TemporaryFolder staging;
  testing_support::LocalHub hub;
  testing_support::SystemLogCapture log;
};

}  // namespace hub_fixture
