#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/PocketTtsModelBuilder.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace synthesis_fixture {

namespace scripted = testing_support::pocket_tts::scripted;

// A fresh home whose text-to-speech cache holds a repository of scripted models, and a model
// store that loads it on demand (nothing is downloaded: the repository is complete).
class SynthesisTest : public testing::Test {
 protected:
  std::filesystem::path repoFolder() const { return home.path() / ".cache" / "tessaro" / "Models" / "pocket-tts"; }

  void writeRepository(const scripted::FlowLmScript& flowLm = {}, const scripted::FlowDecoderScript& flowDecoder = {},
                       const scripted::MimiDecoderScript& mimi = {}) {
    scripted::writeSynthesisRepository(repoFolder(), flowLm, flowDecoder, mimi);
  }

  std::shared_ptr<platform::ml::MLModel> model(const std::string& name) const {
    return platform::ml::MLModel::load(repoFolder() / (name + ".mlmodelc"));
  }

  // Cache positions the pre-fill of `chunk` takes with a voice of `promptLength` frames.
  std::int64_t prefillOf(const std::string& chunk, std::int64_t promptLength = 125) {
    const auto bundle = store->constants();
    const auto normalized = tessaro::PocketTtsSynthesizer::normalizeText(chunk);
    return promptLength + static_cast<std::int64_t>(bundle->tokenizer.encode(normalized.text).size());
  }

  // With the built-in voice "alba".
  tessaro::PocketTtsSynthesizer::SynthesisResult synthesize(const std::string& text, std::uint64_t seed = 1,
                                                            float temperature = 0.0f, bool deEss = false) {
    return tessaro::PocketTtsSynthesizer::withModelStore(*store, [&] {
      return tessaro::PocketTtsSynthesizer::synthesize(text, "alba", temperature, seed, deEss);
    });
  }

  // A voice of two prompt frames. Tests of what follows the pre-fill synthesize with it: each of
  // a built-in voice's 125 prompt frames costs a model step that copies every layer's cache, which
  // is most of such a test's time (and many times more under ThreadSanitizer).
  const tessaro::PocketTtsVoiceData shortVoice{std::vector<float>(2 * 1024, 0.1f), 2};

  tessaro::PocketTtsSynthesizer::SynthesisResult synthesizeWithShortVoice(const std::string& text, std::uint64_t seed = 1,
                                                                          float temperature = 0.0f, bool deEss = false) {
    return tessaro::PocketTtsSynthesizer::withModelStore(*store, [&] {
      return tessaro::PocketTtsSynthesizer::synthesize(text, shortVoice, temperature, seed, deEss);
    });
  }

  // The description of the PocketTTSError that `action` throws.
  static std::string failureOf(const std::function<void()>& action) {
    const auto error = testing_support::errorThrownBy<tessaro::PocketTTSError>(action);
    return error ? error->what() : "no PocketTTSError";
  }

  std::size_t synthesizerLines(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& entry : log.entries()) {
      count += entry.category == "PocketTtsSynthesizer" && entry.message.find(text) != std::string::npos;
    }
    return count;
  }

  testing_support::TemporaryHome home;
  testing_support::SystemLogCapture log;
  // A new store over the rewritten repository (a store loads its models once).
  void reloadStore() {
    store = std::make_unique<tessaro::PocketTtsModelStore>();
    store->loadIfNeeded();
  }

  std::unique_ptr<tessaro::PocketTtsModelStore> store = std::make_unique<tessaro::PocketTtsModelStore>();
};

}  // namespace synthesis_fixture
