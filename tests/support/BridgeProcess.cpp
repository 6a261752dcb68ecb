#include "tests/support/BridgeProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

BridgeProcess::BridgeProcess(const fs::path& home, std::optional<std::string> soundServer) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("HOME=") || variable.starts_with("REGISTRY_URL=") ||
        variable.starts_with("MODEL_REGISTRY_URL=") || variable.starts_with("PULSE_SERVER=")) {
      continue;
    }
    environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + home.string());
  // Offline mode makes the bridge fetch its model: from a local port nobody listens on, so a
  // test never reaches a real model hub.
  environment.push_back("REGISTRY_URL=http://127.0.0.1:1");
  environment.push_back("PULSE_SERVER=" + soundServer.value_or("unix:" + (home / "no-sound-server").string()));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  // Whatever this test process ignores (a library may ignore SIGPIPE), the bridge starts with
  // the default actions, as under the main application.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const std::string program = executable().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int error = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  output_ = pipeEnds[0];
  if (error != 0) {
    close(output_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
}

std::optional<std::string> BridgeProcess::readLine(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

void BridgeProcess::closeOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
  buffered_.clear();
}

void BridgeProcess::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

std::optional<int> BridgeProcess::wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

fs::path BridgeProcess::executable() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "TovinMacOSBridge"; }

fs::path BridgeProcess::socketPath(const fs::path& home) {
  return home / "Library" / "Application Support" / "Tovin" / "bridge.sock";
}

fs::path BridgeProcess::logFile(const fs::path& home) { return home / "Library" / "Logs" / "Tovin" / "bridge.log"; }

}  // namespace testing_support
