#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "Tessaro/ASR/AsrModels.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrManager.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/CodedSpeech.hpp"
#include "tests/support/ScriptedStreamingEngines.hpp"

namespace streaming_fixture {

// A fresh home with a local hub, and recognisers whose engines are recorded and scriptable.
class StreamingTest : public hub_fixture::HubTest {
 protected:
  // Writes the speech's models into the v3 cache folder and loads them from there.
  static tessaro::AsrModels installModels(const testing_support::CodedSpeech& speech) {
    const auto folder = tessaro::AsrModels::defaultCacheDirectory();
    std::filesystem::remove_all(folder);
    speech.models().writeModelSet(folder);
    return tessaro::AsrModels::load(folder);
  }

  void publishModels(const testing_support::CodedSpeech& speech) {
    speech.models().publish(hub, tessaro::AsrModelVersions::repo(tessaro::AsrModelVersion::v3).remotePath(),
                            staging.path());
  }

  std::shared_ptr<tessaro::StreamingAsrManager> started(const tessaro::StreamingAsrConfig& config,
                                                        const testing_support::CodedSpeech& speech = {}) {
    auto recognizer = tessaro::StreamingAsrManager::create(config, engines.factory());
    recognizer->start(installModels(speech), tessaro::AudioSource::microphone);
    return recognizer;
  }

  // Pushes [from, to) of `audio` as one buffer.
  static void push(tessaro::StreamingAsrManager& recognizer, const std::vector<float>& audio, std::size_t from,
                   std::size_t to) {
    recognizer.streamAudio(testing_support::monoBuffer(std::span(audio).subspan(from, to - from)));
  }

  testing_support::ScriptedStreamingEngines engines;
};

}  // namespace streaming_fixture
