#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Tessaro/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "tests/support/Qwen3ModelBuilder.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace qwen3_test {

// Lookups refused or allowed as on the named processor.
inline tessaro::EmbeddingWeights::ProcessorCheck processor(std::string name) {
  return [name] { return name; };
}

// A scripted model set written to a fresh folder, and a manager (arm64 answered) that loaded it.
class ManagerTest : public testing::Test {
 protected:
  void load(const testing_support::Qwen3ModelBuilder& builder) {
    builder.writeModelSet(folder.path());
    manager.loadModels(folder.path(), platform::ml::MLComputeUnits::cpuOnly);
  }

  // The value logged after "<key>=" in the latest timing line ("prompt", "decoded").
  std::string timing(const std::string& key) const {
    const auto lines = log.messagesContaining("Timing: ");
    if (lines.empty()) return "";
    const std::string& line = lines.back();
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  }

  testing_support::SystemLogCapture log;
  testing_support::TemporaryFolder folder;
  // Shared, for the streaming manager that shares its recogniser.
  std::shared_ptr<tessaro::Qwen3AsrManager> sharedManager = std::make_shared<tessaro::Qwen3AsrManager>(processor("arm64"));
  tessaro::Qwen3AsrManager& manager = *sharedManager;
};

}  // namespace qwen3_test
