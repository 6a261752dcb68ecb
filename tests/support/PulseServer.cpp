/*
 * Runs a private PulseAudio server for tests, with its socket, log, home and scripts in a folder
 * of its own. The constructor writes a start-up script, spawns the server and returns only once
 * its socket accepts a connection; the destructor ends it. Between the two, tests can stop, resume
 * or kill the process, and run command-line clients against it. `pid_` guards all of this: a value
 * of 0 or less means there is no process to signal.
 */
#include "tests/support/PulseServer.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/ChildProcess.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool programInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders(path ? path : "/usr/bin:/bin");
  // Takes one folder off the front in each round; after the last colon, substr with npos takes all
  // that is left.
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const fs::path folder(std::string(folders.substr(0, end)));
    if (access((folder / name).c_str(), X_OK) == 0) return true;
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
  }
  return false;
}

// Tells whether something listens on the socket. It speaks no protocol: a successful connect is
// enough, and the connection is closed at once.
bool answers(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short, so the zeroed last byte of sun_path ends the string.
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
  // The XDG rules ask for a runtime folder that only its owner can enter; replacing the
  // permissions makes this hold whatever the umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  socket_ = folder_.path() / "native";
  log_ = folder_.path() / "server.log";
  environment_.set("PULSE_COOKIE", (folder_.path() / "client-cookie").string());

  // The socket is opened last, so that a client that reaches it finds the devices in place.
  const fs::path script = folder_.path() / "server.pa";
  // The stream is a temporary, closed at the end of the statement, so the script is complete
  // before the server reads it. The null sink must be loaded first, because the microphone remaps
  // its monitor.
  std::ofstream(script) << "load-module module-null-sink sink_name=" << kSink
                        << " rate=48000 channels=2 format=s16le"
                        << " sink_properties=device.description=\"Tovin\\ Test\\ Output\"\n"
                        << "load-module module-remap-source source_name=" << kMicrophone << " master=" << kMonitor
                        << " source_properties=device.description=\"Tovin\\ Test\\ Microphone\"\n"
                        << "set-default-sink " << kSink << "\n"
                        << "set-default-source " << kMicrophone << "\n"
                        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string() << "\n";

  // Both bus addresses name a path that is not created here, which keeps the server off the user's
  // own session and system buses.
  const std::vector<EnvironmentChange> environment{
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-bus").string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-bus").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"PULSE_SERVER", std::nullopt}};
  // "-n" leaves out the default script, staying in the foreground keeps `pid_` the server's own
  // process, and the idle time of -1 stops it from exiting while no client is connected.
  pid_ = spawnChild({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
                    environment, ChildOutput::file(log_));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answers(socket_)) {
    bool ended = false;
    // A wait of zero only looks, so a server that dies at start-up is reported at once, not after
    // the 20 s.
    waitForChild(pid_, 0ms, ended);
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (ended || late) {
      // The destructor does not run when the constructor throws, so a server still running must be
      // ended here.
      if (!ended) killAndReap(pid_);
      pid_ = -1;
      throw std::runtime_error(std::string("the private sound server ") + (ended ? "ended" : "did not answer in 20 s") +
                               "; its log:\n" + readFile(log_));
    }
    std::this_thread::sleep_for(20ms);
  }
}

PulseServer::~PulseServer() {
  // A stopped process acts on SIGTERM only once it is continued, so SIGCONT goes first in case the
  // server was left frozen.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  bool ended = false;
  waitForChild(pid_, 5000ms, ended);
  if (!ended) killAndReap(pid_);
}

std::string PulseServer::serverString() const { return "unix:" + socket_.string(); }

void PulseServer::kill() {
  if (pid_ <= 0) return;
  killAndReap(pid_);
  // Makes later calls, and the destructor, do nothing instead of signalling a process id that may
  // since have been reused.
  pid_ = -1;
}

void PulseServer::freeze() {
  // SIGSTOP cannot be caught: the server's sockets stay open while nothing answers on them.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string PulseServer::run(const std::vector<std::string>& command) const {
  const fs::path output = folder_.path() / "tool.out";
  // Each run writes to the same file, so commands on one server must run one at a time. Removing
  // it first keeps an earlier command's output out of this result.
  fs::remove(output);
  const std::vector<EnvironmentChange> environment{{"HOME", (folder_.path() / "home").string()},
                                                   {"PULSE_COOKIE", (folder_.path() / "client-cookie").string()}};
  const pid_t pid = spawnChild(command, environment, ChildOutput::file(output));
  bool ended = false;
  const auto status = waitForChild(pid, 60000ms, ended);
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
  // paplay returns when playback ends, so a file that lasts longer than the 60 s run allows makes
  // this throw.
  run({"paplay", "--server=" + serverString(), std::string("--device=") + kSink, file.string()});
}

}  // namespace testing_support
