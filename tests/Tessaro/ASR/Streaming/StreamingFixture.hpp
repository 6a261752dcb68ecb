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
  // Writes the models into the v3 cache folder and loads them from there.
  static tessaro::AsrModels installModels(const testing_support::TransducerModelBuilder& models) {
    const auto folder = tessaro::AsrModels::defaultCacheDirectory();
    std::filesystem::remove_all(folder);
    models.writeModelSet(folder);
    return tessaro::AsrModels::load(folder);
  }
  static tessaro::AsrModels installModels(const testing_support::CodedSpeech& speech) {
    return installModels(speech.models());
  }

  void publishModels(const testing_support::CodedSpeech& speech) {
    speech.models().publish(hub, tessaro::AsrModelVersions::repo(tessaro::AsrModelVersion::v3).remotePath(),
                            staging.path());
  }

  std::shared_ptr<tessaro::StreamingAsrManager> started(const tessaro::StreamingAsrConfig& config,
                                                        const testing_support::CodedSpeech& speech = {}) {
    return started(config, speech.models());
  }
  std::shared_ptr<tessaro::StreamingAsrManager> started(const tessaro::StreamingAsrConfig& config,
                                                        const testing_support::TransducerModelBuilder& models) {
    auto recognizer = tessaro::StreamingAsrManager::create(config, engines.factory());
    recognizer->start(installModels(models), tessaro::AudioSource::microphone);
    return recognizer;
  }

  // Pushes [from, to) of `audio` as one buffer.
  static void push(tessaro::StreamingAsrManager& recognizer, const std::vector<float>& audio, std::size_t from,
                   std::size_t to) {
    recognizer.streamAudio(testing_support::monoBuffer(std::span(audio).subspan(from, to - from)));
  }

  // Every update the stream still holds, once the recogniser has ended it with cancel().
  static std::vector<tessaro::StreamingTranscriptionUpdate> drain(tessaro::StreamingAsrManager::UpdateStream& updates) {
    std::vector<tessaro::StreamingTranscriptionUpdate> all;
    while (auto update = updates.next()) all.push_back(std::move(*update));
    return all;
  }

  testing_support::ScriptedStreamingEngines engines;
};

}  // namespace streaming_fixture
