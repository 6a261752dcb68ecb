/*
 * Runs the bridge executable as a child with its standard output on a pipe, and lets a test read
 * lines, send signals and wait for the exit. Bytes from the pipe collect in a buffer from which
 * readLine cuts one line per call. A pid of -1 means the child is gone, and an output of -1 that
 * our end is closed; the methods check these before using either.
 */
#include "tests/support/BridgeProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace testing_support {

namespace fs = std::filesystem;

BridgeProcess::BridgeProcess(const fs::path& home, std::optional<std::string> soundServer,
                             std::optional<std::string> registryUrl) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
  // Offline mode makes the bridge fetch its model: by default from a local port nobody listens
  // on, so a test never reaches a real model hub.
  const std::vector<EnvironmentChange> environment{
      {"HOME", home.string()},
      {"REGISTRY_URL", registryUrl.value_or("http://127.0.0.1:1")},
      {"MODEL_REGISTRY_URL", std::nullopt},
      {"PULSE_SERVER", soundServer.value_or("unix:" + (home / "no-sound-server").string())}};
  try {
    // Whatever this test process ignores, the bridge starts with the default actions, as under
    // the main application.
    pid_ = spawnChild({executable().string()}, environment, ChildOutput::pipe(pipeEnds[0], pipeEnds[1]));
  } catch (...) {
    // The destructor does not run when the constructor throws, so both ends are closed here.
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw;
  }
  // While this process held a write end of its own, reading would never reach end of output after
  // the child exits.
  close(pipeEnds[1]);
  output_ = pipeEnds[0];
}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0) killAndReap(pid_);
  if (output_ >= 0) close(output_);
}

std::optional<std::string> BridgeProcess::readLine(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Looks in the buffer first, as one read may bring several lines: after "one\ntwo\nth" the
    // next two calls return "one" and "two" without reading, and "th" waits for its rest.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // The deadline is set once per call, so output that trickles in without a line break cannot
    // extend it. Less than a whole millisecond left rounds down to zero and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    // Also reached when a signal interrupts poll; the next pass checks the deadline again.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Drops buffered lines as well, so a later readLine returns nothing. Calling it twice is harmless.
void BridgeProcess::closeOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
  buffered_.clear();
}

void BridgeProcess::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

std::optional<int> BridgeProcess::wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  bool ended = false;
  const auto status = waitForChild(pid_, limit, ended);
  // Forgets the pid once the child is gone, so that no later signal or kill reaches a process that
  // was given the same number. After a timeout the pid stays, for another wait or the destructor.
  if (ended) pid_ = -1;
  return status;
}

// Goes up two levels from the running test program: /build/tests/unit leads to
// /build/TovinMacOSBridge.
fs::path BridgeProcess::executable() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "TovinMacOSBridge"; }

fs::path BridgeProcess::socketPath(const fs::path& home) {
  return home / "Library" / "Application Support" / "Tovin" / "bridge.sock";
}

fs::path BridgeProcess::logFile(const fs::path& home) { return home / "Library" / "Logs" / "Tovin" / "bridge.log"; }

}  // namespace testing_support
