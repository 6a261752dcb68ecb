#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

// A private PulseAudio server owned by one test: its own home and runtime folder, an anonymous
// native socket, a null sink (48 kHz stereo, 16-bit) and a microphone that hears what the sink
// plays (a remapped source over the sink's monitor, so that it is not a monitor itself). No
// D-Bus, no other module, no idle exit; the destructor kills and reaps it. Several fixtures can
// run at once, in one process or many. Every wait is bounded.
class PulseServer {
 public:
  static constexpr const char* kSink = "tovin_test_sink";
  static constexpr const char* kSinkDescription = "Tovin Test Output";
  static constexpr const char* kMicrophone = "tovin_test_mic";
  static constexpr const char* kMicrophoneDescription = "Tovin Test Microphone";
  static constexpr const char* kMonitor = "tovin_test_sink.monitor";

  // Why the fixture cannot run here (a program it needs is not installed), or nothing.
  static std::optional<std::string> missingPrograms();

  // Starts the server and waits (up to 20 s) until its socket answers; throws
  // std::runtime_error with the server's log when it does not.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket>", for clients.
  std::string serverString() const;
  const std::filesystem::path& socket() const { return socket_; }

  // Kills the server at once (as a crash would) and reaps it.
  void kill();
  // Stops the server without ending it (a server that hangs), and lets it go on.
  void freeze();
  void thaw();
  // Runs `pactl` against this server; throws std::runtime_error naming the command when it
  // fails or takes more than 20 s. Returns its standard output.
  std::string pactl(const std::vector<std::string>& arguments) const;
  // Plays an audio file into the null sink with `paplay`, returning once it has been played
  // (bounded by 60 s).
  void play(const std::filesystem::path& file) const;

 private:
  std::string run(const std::vector<std::string>& command) const;

  TemporaryFolder folder_;
  // Clients in this process keep their cookie in the fixture's folder, not the user's home.
  ScopedEnvironment environment_;
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
