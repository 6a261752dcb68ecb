#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// One change to the environment a child starts with: `name` set to `value`, or removed.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

// Where a child's standard output goes: the write end of a pipe the caller reads (standard
// input and error inherited), or a file it is appended to together with standard error
// (standard input from /dev/null). withErrors() sends standard error to a file of its own.
struct ChildOutput {
  static ChildOutput pipe(int readEnd, int writeEnd) { return {readEnd, writeEnd, {}, {}}; }
  static ChildOutput file(std::filesystem::path path) { return {-1, -1, std::move(path), {}}; }
  ChildOutput withErrors(std::filesystem::path file) && {
    errorPath = std::move(file);
    return std::move(*this);
  }
  int readEnd = -1;   // closed in the child
  int writeEnd = -1;  // becomes the child's standard output
  std::filesystem::path path;
  std::filesystem::path errorPath;  // empty: standard error as above
};

// Starts `command` (a path, or a name looked up in PATH) with this process's environment changed
// by `changes` and every signal at its default action and unblocked, whatever this test process
// ignores or blocks (a library may ignore SIGPIPE). Throws std::runtime_error naming the
// program when it cannot start.
pid_t spawnChild(const std::vector<std::string>& command, const std::vector<EnvironmentChange>& changes,
                 const ChildOutput& output);

// Waits up to `limit` for the child to end; `ended` tells whether it did (or is gone already).
// Returns its exit status when it exited normally.
std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit, bool& ended);

// Kills the child at once and reaps it.
void killAndReap(pid_t pid);

}  // namespace testing_support
