/*
 * Starts child processes with posix_spawn, waits for them with a limit, and kills them. spawnChild
 * turns the requested environment, output and signal defaults into one spawn call and returns the
 * pid, which the caller must pass to waitForChild or killAndReap in the end, or a zombie stays
 * behind. Once the child has been reaped the pid must not be used again, as the system may reuse
 * it.
 */
#include "tests/support/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testing_support {

pid_t spawnChild(const std::vector<std::string>& command, const std::vector<EnvironmentChange>& changes,
                 const ChildOutput& output) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // Changed names are left out here and added below, so none appears twice: with HOME=/root
    // inherited and HOME changed to /tmp/x, only HOME=/tmp/x remains. A change without a value is
    // simply not added back.
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.name == name;
    if (!changed) environment.emplace_back(text);
  }
  for (const auto& change : changes) {
    if (change.value) environment.push_back(change.name + "=" + *change.value);
  }
  // These pointers lead into the strings of environment, which must not grow or change from here
  // until the spawn.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output.writeEnd >= 0) {
    // The actions run in this order in the child: the write end is copied to standard output
    // before the originals are closed. A read end left open there would keep the child from
    // noticing that the parent stopped reading.
    posix_spawn_file_actions_adddup2(&actions, output.writeEnd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output.readEnd);
    posix_spawn_file_actions_addclose(&actions, output.writeEnd);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Added last, so it overrides standard error in both cases above.
  if (!output.errorPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored and blocked signals survive an exec, so both are reset explicitly; without these flags
  // the two attributes would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(error));
  return pid;
}

std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit, bool& ended) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ended = false;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child to wait for, for example because it was reaped earlier;
    // that counts as ended, without a status. A child killed by a signal also gives no status, so
    // only `ended` tells these cases from a timeout.
    if (done == pid || (done < 0 && errno == ECHILD)) {
      ended = true;
      if (done == pid && WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    // Checked after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Blocks until the child is gone, which SIGKILL brings about because it cannot be caught or
  // ignored.
  waitpid(pid, nullptr, 0);
}

}  // namespace testing_support
