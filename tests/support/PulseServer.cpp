#include "tests/support/PulseServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Variable {
  std::string name;
  std::optional<std::string> value;  // nothing: removed
};

// Starts `command` (looked up in PATH) with this process's environment changed by `changes`,
// its standard output and error appended to `output`, and every signal at its default action.
pid_t spawn(const std::vector<std::string>& command, const std::vector<Variable>& changes, const fs::path& output) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.name == name;
    if (!changed) environment.emplace_back(text);
  }
  for (const auto& change : changes) {
    if (change.value) environment.push_back(change.name + "=" + *change.value);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(error));
  return pid;
}

// The child's exit status, or nothing when it did not end within `limit` (or was killed).
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit, bool& ended) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ended = false;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      ended = true;
      if (done == pid && WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool programInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders(path ? path : "/usr/bin:/bin");
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const fs::path folder(std::string(folders.substr(0, end)));
    if (access((folder / name).c_str(), X_OK) == 0) return true;
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
  }
  return false;
}

bool answers(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> PulseServer::missingPrograms() {
  std::string missing;
  for (const char* program : {"pulseaudio", "pactl", "paplay"}) {
    if (!programInPath(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  if (missing.empty()) return std::nullopt;
  return "the sound-server tests need " + missing + " (Debian packages pulseaudio and pulseaudio-utils; scripts/bootstrap installs them)";
}

PulseServer::PulseServer() {
  const fs::path home = folder_.path() / "home";
  const fs::path runtime = folder_.path() / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  socket_ = folder_.path() / "native";
  log_ = folder_.path() / "server.log";
  environment_.set("PULSE_COOKIE", (folder_.path() / "client-cookie").string());

  // The socket is opened last, so that a client that reaches it finds the devices in place.
  const fs::path script = folder_.path() / "server.pa";
  std::ofstream(script) << "load-module module-null-sink sink_name=" << kSink
                        << " rate=48000 channels=2 format=s16le"
                        << " sink_properties=device.description=\"Tovin\\ Test\\ Output\"\n"
                        << "load-module module-remap-source source_name=" << kMicrophone << " master=" << kMonitor
                        << " source_properties=device.description=\"Tovin\\ Test\\ Microphone\"\n"
                        << "set-default-sink " << kSink << "\n"
                        << "set-default-source " << kMicrophone << "\n"
                        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string() << "\n";

  const std::vector<Variable> environment{{"HOME", home.string()},
                                          {"XDG_RUNTIME_DIR", runtime.string()},
                                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-bus").string()},
                                          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-bus").string()},
                                          {"DISPLAY", std::nullopt},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"PULSE_SERVER", std::nullopt}};
  pid_ = spawn({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
               environment, log_);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answers(socket_)) {
    bool ended = false;
    waitExit(pid_, 0ms, ended);
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (ended || late) {
      if (!ended) killAndReap(pid_);
      pid_ = -1;
      throw std::runtime_error(std::string("the private sound server ") + (ended ? "ended" : "did not answer in 20 s") +
                               "; its log:\n" + readFile(log_));
    }
    std::this_thread::sleep_for(20ms);
  }
}

PulseServer::~PulseServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  bool ended = false;
  waitExit(pid_, 5000ms, ended);
  if (!ended) killAndReap(pid_);
}

std::string PulseServer::serverString() const { return "unix:" + socket_.string(); }

void PulseServer::kill() {
  if (pid_ <= 0) return;
  killAndReap(pid_);
  pid_ = -1;
}

void PulseServer::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string PulseServer::run(const std::vector<std::string>& command) const {
  const fs::path output = folder_.path() / "tool.out";
  fs::remove(output);
  const std::vector<Variable> environment{{"HOME", (folder_.path() / "home").string()},
                                          {"PULSE_COOKIE", (folder_.path() / "client-cookie").string()}};
  const pid_t pid = spawn(command, environment, output);
  bool ended = false;
  const auto status = waitExit(pid, 60000ms, ended);
  if (!ended) killAndReap(pid);
  std::string joined;
  for (const auto& argument : command) joined += (joined.empty() ? "" : " ") + argument;
  if (status != 0) {
    throw std::runtime_error(joined + (ended ? " failed" : " did not end in 60 s") + ": " + readFile(output));
  }
  return readFile(output);
}

std::string PulseServer::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"pactl", "--server=" + serverString()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command);
}

void PulseServer::play(const fs::path& file) const {
  run({"paplay", "--server=" + serverString(), std::string("--device=") + kSink, file.string()});
}

}  // namespace testing_support
