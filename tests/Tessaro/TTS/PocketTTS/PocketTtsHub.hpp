#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/PocketTtsFixtures.hpp"

namespace pocket_tts_hub {

inline const std::string repository = "Norvane/pocket-tts-coreml";
inline const std::string encoder = "mimi_encoder.mlmodelc";

// The local hub serving the text-to-speech repository, with a fresh home whose cache holds the
// downloads (<home>/.cache/tessaro/Models/pocket-tts).
class PocketTtsHubTest : public hub_fixture::HubTest {
 protected:
  std::filesystem::path repoFolder() const { return home.path() / ".cache" / "tessaro" / "Models" / "pocket-tts"; }
  std::filesystem::path encoderFolder() const { return repoFolder() / encoder; }
  std::filesystem::path partialFolder() const { return repoFolder() / (encoder + ".partial"); }

  // The whole repository on the hub, built in a staging folder (the table is generated while
  // it is sent); the encoder only when asked.
  void publishRepository(bool withEncoder = false) {
    namespace fixtures = testing_support::pocket_tts;
    const auto source = staging.path() / "pocket-tts";
    fixtures::writeRepository(source, false);
    hub.addFolder(repository, "", source);
    hub.addGeneratedFile(repository, "constants_bin/text_embed_table.bin", fixtures::textEmbedTableBytes);
    if (withEncoder) publishEncoder();
  }

  void publishEncoder() {
    testing_support::pocket_tts::writeModel(staging.path(), "mimi_encoder");
    hub.addFolder(repository, encoder, staging.path() / encoder);
  }

  std::size_t requestsFor(const std::string& pathPart, bool listings) const {
    std::size_t count = 0;
    for (const auto& request : hub.requests()) {
      count += request.isListing() == listings && request.path.find(pathPart) != std::string::npos;
    }
    return count;
  }
};

// Sets an environment variable for a scope and restores the previous value.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace pocket_tts_hub
