#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace testing_support {

// The bridge executable as a child process, as the main application runs it: HOME points at
// `home`, every signal has its default action, standard output is read line by line. Reads are bounded, so a hung child fails the
// test instead of hanging it. The destructor kills a child that is still running.
//
// The bridge uses the sound server `soundServer` names (a PULSE_SERVER value); by default one
// that does not exist, so that it runs on the simulated audio devices whatever this machine has.
// It fetches models from the hub at `registryUrl`; by default from a port nobody listens on.
class BridgeProcess {
 public:
  explicit BridgeProcess(const std::filesystem::path& home, std::optional<std::string> soundServer = std::nullopt,
                         std::optional<std::string> registryUrl = std::nullopt);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // The next line of standard output (without its line break); nothing at end of output or
  // when none came in time.
  std::optional<std::string> readLine(std::chrono::seconds limit = std::chrono::seconds(30));
  // Closes our end of its standard output, as a parent that stops reading does.
  void closeOutput();
  void signal(int number);
  // The exit status when the child exited normally; nothing when it was killed by a signal or
  // did not end in time.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(30));

  // The executable next to the test programs' folder in the build tree.
  static std::filesystem::path executable();
  // Where the bridge puts its socket for `home`.
  static std::filesystem::path socketPath(const std::filesystem::path& home);
  static std::filesystem::path logFile(const std::filesystem::path& home);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace testing_support
