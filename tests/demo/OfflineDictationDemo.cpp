// Offline dictation from end to end, for a newcomer to watch: a local model hub serves the
// scripted "parakeet" model set of the tests, the real bridge executable starts in a temporary
// home with that hub as its model registry, and this program plays the main application over
// the bridge's socket: it switches on offline mode, sends one second of audio saying the
// model's two words and prints every message exchanged, ending with the transcript.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "TovinMacOSBridge/Messages/Base64.hpp"
#include "TovinMacOSBridge/Messages/Message.hpp"
#include "tests/support/BridgeProcess.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/OfflineModelFixtures.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using namespace tovin;
using testing_support::OfflineModelFixtures;

// Long frames (audio) are shortened to their first characters.
std::string shown(const std::string& frame) {
  constexpr std::size_t limit = 160;
  return frame.size() <= limit ? frame : frame.substr(0, limit) + "... (" + std::to_string(frame.size()) + " bytes)";
}

void send(testing_support::SocketClient& client, MessageType type, std::optional<Payload> payload = std::nullopt) {
  const std::string frame = encodeMessage(Message(type, std::nullopt, std::move(payload)));
  std::cout << "main application -> bridge: " << shown(frame) << "\n";
  client.sendFrame(frame);
}

// Prints what the bridge sends until the transcript comes; the transcript's text, or nothing
// when the bridge stopped answering.
std::optional<std::string> transcript(testing_support::SocketClient& client) {
  while (auto frame = client.readFrame(std::chrono::seconds(60))) {
    std::cout << "bridge -> main application: " << shown(*frame) << "\n";
    const Message message = decodeMessage(*frame);
    if (const auto* result = message.payloadAs<OfflineTranscriptPayload>()) return result->text;
  }
  return std::nullopt;
}

int run() {
  // The hub is on this machine: no proxy or token of the user's environment applies to it.
  for (const char* name : {"http_proxy", "https_proxy", "HF_TOKEN"}) unsetenv(name);
  testing_support::TemporaryFolder home;
  testing_support::TemporaryFolder staging;
  testing_support::LocalHub hub;
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  std::cout << "Model hub " << hub.baseUrl() << " serves the scripted parakeet model set\n";

  testing_support::BridgeProcess bridge(home.path(), std::nullopt, hub.baseUrl());
  while (auto line = bridge.readLine()) {
    std::cout << "bridge standard output: " << *line << "\n";
    if (*line == "<||READY||>") break;
  }
  testing_support::SocketClient client(testing_support::BridgeProcess::socketPath(home.path()).string());

  BridgeConfig config;
  config.offlineModeEnabled = true;
  config.transcriptionModel = "parakeet";
  send(client, MessageType::bootstrap, BootstrapPayload{"2026-01-01T00:00:00Z", "demo", "1.0", config});
  const auto audio = OfflineModelFixtures::chunkBytes(OfflineModelFixtures::bothWords(16000));
  send(client, MessageType::sendOfflineAudioChunk, OfflineAudioChunkPayload{base64Encode(audio)});
  send(client, MessageType::stopAudioRecording);
  const auto text = transcript(client);

  bridge.signal(SIGTERM);
  bridge.wait();
  if (!text) {
    std::cerr << "No transcript came. The bridge's log:\n"
              << testing_support::readFile(testing_support::BridgeProcess::logFile(home.path()));
    return EXIT_FAILURE;
  }
  std::cout << "Transcript: " << *text << "\n";
  // The audio says the scripted model's two words; anything else is a fault.
  return *text == "hello world" ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::cerr << "offline dictation demo: " << error.what() << "\n";
    return EXIT_FAILURE;
  }
}
