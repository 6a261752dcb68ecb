/*
 * Starts the built bridge executable as a child process in a temporary home and checks it from
 * outside: its standard output, socket, log file and exit status. A typical test waits for the
 * readiness line, connects a client to the socket under that home, exchanges JSON frames, then
 * sends a signal and waits for the exit. Runs with arguments take another path, where the child
 * should print its usage and end without touching the home. Logs are mostly read after the exit,
 * when they are complete; one test uses a heartbeat reply as its sign that an earlier frame was
 * handled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>

#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/BridgeProcess.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/PulseServer.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace bridge_executable_tests {

namespace {

using namespace tovin;
using testing_support::BridgeProcess;
using testing_support::SocketClient;

// Gives each test its own home, and so its own socket and log. The process starts only on request,
// because some tests first prepare the home or pass a sound server.
class BridgeExecutableTest : public ::testing::Test {
 protected:
  void startAndWaitForReadiness() {
    // The socket path is used only after this line has been read. The assertion leaves just this
    // helper when it fails, not the calling test.
    process.emplace(home.path());
    ASSERT_EQ(process->readLine(), "<||READY||>");
  }
  // The next message of `type`, skipping others.
  std::optional<Message> next(SocketClient& client, MessageType type) {
    // Frames of other types are consumed and lost, so callers must ask for messages in the order
    // in which the bridge sends them. Asking for a later one first would discard the earlier one.
    // When no further frame can be read, the result is empty.
    while (auto frame = client.readFrame()) {
      Message message = decodeMessage(*frame);
      if (message.type == type) return message;
    }
    return std::nullopt;
  }

  // Declared before the process, so it is destroyed after it: the folder outlasts the handle of
  // the bridge that works in it.
  testing_support::TemporaryFolder home;
  std::optional<BridgeProcess> process;
};

TEST_F(BridgeExecutableTest, AnswersOverItsSocketAfterTheReadinessLine) {
  startAndWaitForReadiness();
  SocketClient client(BridgeProcess::socketPath(home.path()).string());

  // Sent before the bootstrap on purpose: the bridge must answer with an error and keep the
  // connection usable for the frames that follow.
  client.sendFrame(R"({"type":"push_to_talk_start_request"})");
  auto refused = next(client, MessageType::error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused->payloadAs<std::string>(), "System bridge not bootstrapped or broker not initialized");

  client.sendFrame(R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"session-1","version":"2.0","config":{"deepContext":false,"shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":false,"avoidClipboardHistory":true,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":false}}})");
  auto ack = next(client, MessageType::bootstrapAck);
  ASSERT_TRUE(ack);
  // The acknowledgement carries no id and echoes the session. Its version is the bridge's own,
  // \"unset\" here, not the 2.0 sent in the request.
  EXPECT_FALSE(ack->id);
  EXPECT_EQ(ack->payloadAs<BootstrapAckPayload>()->sessionId, "session-1");
  EXPECT_EQ(ack->payloadAs<BootstrapAckPayload>()->version, "unset");
  // The offline model status follows the acknowledgement without being requested, even though
  // offline mode is off in this configuration.
  auto status = next(client, MessageType::offlineModelStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payloadAs<OfflineModelStatusPayload>()->status, "idle");

  client.sendFrame(R"({"type":"heartbeat","id":"9","payload":{"timestamp":"t","sessionId":"s"}})");
  auto heartbeat = next(client, MessageType::heartbeatAck);
  ASSERT_TRUE(heartbeat);
  // The request had the id 9, yet the acknowledgement has none; it is matched by its session
  // instead.
  EXPECT_FALSE(heartbeat->id);
  EXPECT_EQ(heartbeat->payloadAs<HeartbeatAckPayload>()->sessionId, "s");

  // The same request that was refused above now succeeds, which shows that the bootstrap made the
  // difference.
  client.sendFrame(R"({"type":"push_to_talk_start_request"})");
  EXPECT_TRUE(next(client, MessageType::pttStart));
  // State lines go through the ordinary buffering of standard output: they are out at the
  // latest when the bridge ends.
  process->signal(SIGTERM);
  EXPECT_EQ(process->readLine(), "active");
  EXPECT_EQ(process->wait(), 0);
}

// One termination signal with its name. The name serves both as the test's suffix and as the text
// looked for in the log, so it must be spelled as the bridge logs it.
struct SignalCase {
  int number;
  const char* name;
};

// Test names and failure messages show the case's name.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// Joins the process fixture with a signal parameter, so each case starts a bridge of its own.
class BridgeSignals : public BridgeExecutableTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(BridgeSignals, EndTheBridgeCleanly) {
  startAndWaitForReadiness();
  const auto socket = BridgeProcess::socketPath(home.path());
  // Checked before the signal, as the absence of the socket afterwards would otherwise prove
  // nothing.
  ASSERT_TRUE(std::filesystem::exists(socket));
  process->signal(GetParam().number);
  EXPECT_EQ(process->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  // Read only after the exit, when both entries must have been written. Their positions in the
  // text then show that the announcement came before the completed termination.
  const std::string log = testing_support::readFile(BridgeProcess::logFile(home.path()));
  const auto received = log.find(std::string("Received signal: ") + GetParam().name + ". Initiating graceful shutdown.");
  const auto complete = log.find("applicationWillTerminate complete.");
  ASSERT_NE(received, std::string::npos) << log;
  ASSERT_NE(complete, std::string::npos) << log;
  EXPECT_LT(received, complete);
}

// The generator names the cases, for example
// Termination/BridgeSignals.EndTheBridgeCleanly/SIGTERM. Names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Termination, BridgeSignals,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Context gatherings and pastes still running at the exit must not outlive what they use (the
// sanitizers turn a use after free into a failed exit status). The race is short, so a few runs.
TEST_F(BridgeExecutableTest, EndsCleanlyWhileBackgroundWorkRuns) {
  for (int run = 0; run < 6; ++run) {
    // Each run has its own home and process instead of the fixture's, so no socket or log carries
    // over from the run before.
    testing_support::TemporaryFolder runHome;
    BridgeProcess bridge(runHome.path());
    ASSERT_EQ(bridge.readLine(), "<||READY||>");
    SocketClient client(BridgeProcess::socketPath(runHome.path()).string());
    client.sendFrame(R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"s","version":"1","config":{"deepContext":false,"shortcuts":["AltRight"],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":false,"avoidClipboardHistory":true,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":true}}})");
    // Twenty requests are queued without reading the replies, so that pastes, recordings and
    // context work can still be under way when the signal arrives.
    for (int i = 0; i < 5; ++i) {
      client.sendFrame(R"({"type":"push_to_talk_start_request"})");
      client.sendFrame(R"({"type":"paste","payload":"text"})");
      client.sendFrame(R"({"type":"start_audio_recording","payload":{}})");
      client.sendFrame(R"({"type":"stop_audio_recording"})");
    }
    ASSERT_TRUE(client.readFrame());  // the bridge is at work
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 0) << "run " << run;
  }
}

// The main application's questions about audio devices, after bootstrap: the device list, then
// a recording's confirmation and its first chunk.
struct AudioAnswers {
  // Fields keep their defaults when an answer does not come, so a caller sees a missing reply as
  // an empty list, an empty optional or false.
  std::vector<AudioDeviceInfo> devices;
  std::optional<AudioDeviceConfirmedPayload> confirmed;
  bool chunk = false;
};

// Takes the reader as a function because the fixture's own is a protected member that a free
// function cannot call. The client must be the one that reader uses.
AudioAnswers askForAudio(SocketClient& client, const std::function<std::optional<Message>(MessageType)>& next) {
  client.sendFrame(R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"s","version":"1","config":{"deepContext":false,"shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":false,"avoidClipboardHistory":true,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":false}}})");
  AudioAnswers answers;
  // Without an acknowledgement the remaining questions are not sent, and the caller gets the empty
  // answers.
  if (!next(MessageType::bootstrapAck)) return answers;
  client.sendFrame(R"({"type":"get_native_audio_devices","id":"devices-1"})");
  if (auto list = next(MessageType::nativeAudioDevices)) {
    if (const auto* payload = list->payloadAs<NativeAudioDevicesPayload>()) answers.devices = payload->devices;
  }
  client.sendFrame(R"({"type":"start_audio_recording","payload":{}})");
  if (auto confirmed = next(MessageType::audioDeviceConfirmed)) {
    if (const auto* payload = confirmed->payloadAs<AudioDeviceConfirmedPayload>()) answers.confirmed = *payload;
  }
  // Must be asked after the confirmation: reading for a chunk first would discard the confirmation
  // on the way.
  answers.chunk = next(MessageType::audioChunk).has_value();
  client.sendFrame(R"({"type":"stop_audio_recording"})");
  return answers;
}

TEST_F(BridgeExecutableTest, RecordsTheSoundServersMicrophoneWhenAServerAnswers) {
  // Skips rather than fails on a machine that lacks the programs needed to run a sound server.
  if (auto missing = testing_support::PulseServer::missingPrograms()) GTEST_SKIP() << *missing;
  testing_support::PulseServer server;
  // Starts the process directly, because the shared helper passes no server string.
  process.emplace(home.path(), server.serverString());
  ASSERT_EQ(process->readLine(), "<||READY||>");
  SocketClient client(BridgeProcess::socketPath(home.path()).string());
  const auto answers = askForAudio(client, [&](MessageType type) { return next(client, type); });
  // The one microphone appears twice: as the default entry with its prefixed uid, then under its
  // own uid. The recording is confirmed with the plain uid.
  const std::vector<AudioDeviceInfo> expected{{"TN_DEFAULT_tovin_test_mic", "Tovin Test Microphone", true, "unknown"},
                                              {"tovin_test_mic", "Tovin Test Microphone", true, "unknown"}};
  EXPECT_EQ(answers.devices, expected);
  EXPECT_EQ(answers.confirmed, (AudioDeviceConfirmedPayload{"tovin_test_mic", "Tovin Test Microphone"}));
  EXPECT_TRUE(answers.chunk);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
  const std::string log = testing_support::readFile(BridgeProcess::logFile(home.path()));
  EXPECT_NE(log.find("Audio: using the sound server (pulseaudio "), std::string::npos) << log;
}

TEST_F(BridgeExecutableTest, WithoutASoundServerTheAudioDevicesAreSimulatedAndTheLogSaysSo) {
  startAndWaitForReadiness();
  SocketClient client(BridgeProcess::socketPath(home.path()).string());
  const auto answers = askForAudio(client, [&](MessageType type) { return next(client, type); });
  // An assertion rather than an expectation, since the next line indexes the second entry.
  ASSERT_EQ(answers.devices.size(), 2u);
  EXPECT_EQ(answers.devices[1].uid, "BuiltInMicrophoneDevice");
  EXPECT_EQ(answers.confirmed, (AudioDeviceConfirmedPayload{"BuiltInMicrophoneDevice", "Built-in Microphone"}));
  EXPECT_TRUE(answers.chunk);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
  const std::string log = testing_support::readFile(BridgeProcess::logFile(home.path()));
  EXPECT_NE(log.find("Audio: No sound server answered"), std::string::npos) << log;
  EXPECT_NE(log.find("the microphone and the output volume are simulated"), std::string::npos) << log;
}

TEST_F(BridgeExecutableTest, AStaleSocketFileDoesNotPreventReadiness) {
  const auto socket = BridgeProcess::socketPath(home.path());
  std::filesystem::create_directories(socket.parent_path());
  // The temporary stream closes at the end of this statement, so an ordinary file already occupies
  // the socket's path when the bridge starts. The final check shows that a real socket has
  // replaced it.
  std::ofstream(socket) << "left over";
  startAndWaitForReadiness();
  EXPECT_TRUE(std::filesystem::is_socket(socket));
}

// A frame that forges a log entry stays inside its own entry of bridge.log, escaped, with the
// reason it was refused.
TEST_F(BridgeExecutableTest, AFrameCannotForgeAnEntryOfTheLogFile) {
  startAndWaitForReadiness();
  SocketClient client(BridgeProcess::socketPath(home.path()).string());
  const std::string forged = "2026-01-01T00:00:00Z [INFO] [AppDelegate.cpp:1]: forged";
  // The NUL is added as a one-character string, because a literal holding only a NUL would append
  // nothing.
  client.sendFrame("hello\n" + forged + std::string(1, '\0'));
  client.sendFrame(R"({"type":"heartbeat","payload":{"timestamp":"t","sessionId":"s"}})");
  ASSERT_TRUE(next(client, MessageType::heartbeatAck));  // the bad frame has been logged by now
  // Read in binary and byte by byte, so that a raw NUL or line break in the log would be seen as
  // it is.
  std::ifstream log(BridgeProcess::logFile(home.path()), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find('\0'), std::string::npos);
  // The forged text may appear in the log, but not at the start of a line, where it would pass for
  // an entry. The next check wants the line break and the NUL written out as backslash sequences.
  EXPECT_EQ(content.find("\n" + forged), std::string::npos);
  EXPECT_NE(content.find("]: Unable to decode message: hello\\n" + forged + "\\0 (Message cannot be decoded: "),
            std::string::npos)
      << content;
}

// ---------------------------------------------------------------------------------------------
// Arguments

// What a run of the executable with arguments left: its exit status and its two output streams.
struct ArgumentRun {
  // An empty status equals no expected number, so a run without an exit status fails the
  // comparison.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the executable with `arguments` in `home`, in the environment BridgeProcess gives a
// bridge, its standard output and error in files of `outputs`.
ArgumentRun runWithArguments(const std::filesystem::path& home, const std::filesystem::path& outputs,
                             const std::vector<std::string>& arguments) {
  // Numbers the output files, so repeated runs in one folder do not share them: the first run
  // writes out-1 and err-1, the second out-2 and err-2. The increment is in the first of the two
  // statements, so both names get the same number.
  static int runs = 0;
  const auto out = outputs / ("out-" + std::to_string(++runs));
  const auto err = outputs / ("err-" + std::to_string(runs));
  std::vector<std::string> command{BridgeProcess::executable().string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = testing_support::spawnChild(
      command,
      {{"HOME", home.string()},
       {"REGISTRY_URL", "http://127.0.0.1:1"},
       {"PULSE_SERVER", "unix:" + (outputs / "no-sound-server").string()}},
      testing_support::ChildOutput::file(out).withErrors(err));
  bool ended = false;
  ArgumentRun run;
  // Waits up to 30 seconds. The flag tells whether the child ended by itself; if not, it is killed
  // and reaped so that no process is left behind.
  run.status = testing_support::waitForChild(pid, std::chrono::seconds(30), ended);
  if (!ended) testing_support::killAndReap(pid);  // a bridge started after all: the test fails on its status
  // Read after the child is gone, when nothing more can be added to either file.
  run.out = testing_support::readFile(out);
  run.err = testing_support::readFile(err);
  return run;
}

// Everything under `folder`, by path.
std::vector<std::string> contentsOf(const std::filesystem::path& folder) {
  // The order is whatever the directory iteration yields, so sort the result before comparing it
  // with a list of several paths.
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
  return paths;
}

// One command line with the exit status it must give: 0 for help, 2 for a refusal. The name
// becomes part of the test's name, so it may hold only letters and digits.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  bool usageOnOutput;  // else on standard error, after what is wrong
};

// Test names and failure messages show the case's name.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ArgumentCase>& argumentCases() {
  // Built once, on the first call, and shared by the parameterized test and the one that runs the
  // cases beside a live bridge.
  static const std::vector<ArgumentCase> cases{
      {"Help", {"--help"}, 0, true},
      {"ShortHelp", {"-h"}, 0, true},
      {"UnknownOption", {"--version"}, 2, false},
      {"Word", {"start"}, 2, false},
      {"EmptyArgument", {""}, 2, false},
      {"HelpAndMore", {"--help", "--verbose"}, 2, false},
  };
  return cases;
}

class BridgeArguments : public BridgeExecutableTest, public ::testing::WithParamInterface<ArgumentCase> {
 protected:
  // Kept apart from the home, because the output files would otherwise show up in the check that
  // the home stays empty.
  testing_support::TemporaryFolder outputs;
};

// Help and refusals print the usage (with the paths the bridge would use in this home) and end
// at once: no socket, no log, no folder is made.
TEST_P(BridgeArguments, PrintTheUsageAndTouchNoFile) {
  const ArgumentCase& c = GetParam();
  const ArgumentRun run = runWithArguments(home.path(), outputs.path(), c.arguments);
  EXPECT_EQ(run.status, c.status);
  const std::string& usage = c.usageOnOutput ? run.out : run.err;
  // The stream that should not carry the usage must be entirely empty, so help prints no errors
  // and a refusal leaves standard output alone.
  EXPECT_EQ(c.usageOnOutput ? run.err : run.out, "");
  EXPECT_NE(usage.find("Usage: TovinMacOSBridge [--help | -h]\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  socket  " + BridgeProcess::socketPath(home.path()).string() + "\n"), std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  log     " + BridgeProcess::logFile(home.path()).string() + " "), std::string::npos) << usage;
  EXPECT_NE(usage.find("REGISTRY_URL"), std::string::npos) << usage;
  if (!c.usageOnOutput) {
    // With two arguments the second is the one reported: for --help --verbose the message names
    // --verbose. A single argument is reported itself, so the empty one appears as a pair of
    // quotes.
    const std::string refused = c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0];
    // Searching backwards from position 0 can match only at the start, so this requires the
    // refusal to come before the usage text.
    EXPECT_EQ(usage.rfind("TovinMacOSBridge: unexpected argument '" + refused + "'; the bridge takes none\n", 0), 0u)
        << usage;
  }
  EXPECT_EQ(contentsOf(home.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Executable, BridgeArguments, ::testing::ValuesIn(argumentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault that matters: a copy started with arguments beside the running bridge must leave
// that bridge its socket (the very file, not one made anew) and the bridge must still answer.
TEST_F(BridgeExecutableTest, ArgumentsLeaveARunningBridgesSocketToIt) {
  startAndWaitForReadiness();
  const auto socket = BridgeProcess::socketPath(home.path());
  // The inode number recorded here identifies the socket file itself. A path check alone would
  // also pass if the file had been removed and another bound in its place.
  struct stat before {};
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);
  testing_support::TemporaryFolder outputs;
  for (const ArgumentCase& c : argumentCases()) {
    EXPECT_EQ(runWithArguments(home.path(), outputs.path(), c.arguments).status, c.status) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(socket.c_str(), &after), 0) << c.name;
    EXPECT_TRUE(S_ISSOCK(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    // A new connection for each case proves that the path still leads to a listening bridge. That
    // bridge was never bootstrapped, so its normal reply is this refusal.
    SocketClient client(socket.string());
    client.sendFrame(R"({"type":"push_to_talk_start_request"})");
    const auto refused = next(client, MessageType::error);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(*refused->payloadAs<std::string>(), "System bridge not bootstrapped or broker not initialized");
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
}

}  // namespace

TEST_F(BridgeExecutableTest, AParentThatStopsReadingItsOutputDoesNotKillIt) {
  startAndWaitForReadiness();
  // Closed only after the readiness line was read, so the bridge is already serving when its
  // output loses its reader.
  process->closeOutput();
  SocketClient client(BridgeProcess::socketPath(home.path()).string());
  client.sendFrame(R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"s","version":"1","config":{"deepContext":false,"shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":false,"avoidClipboardHistory":true,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":false}}})");
  ASSERT_TRUE(next(client, MessageType::bootstrapAck));
  // State lines for nobody to read; termination flushes them into the closed pipe.
  client.sendFrame(R"({"type":"push_to_talk_start_request"})");
  // Waiting for the start and then the stop makes sure both state changes were handled before the
  // signal, so there is output left to flush at termination.
  ASSERT_TRUE(next(client, MessageType::pttStart));
  client.sendFrame(R"({"type":"push_to_talk_stop_request"})");
  ASSERT_TRUE(next(client, MessageType::pttStop));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);  // exited, not killed by SIGPIPE
  // The socket's removal shows that termination ran through its cleanup despite the failed writes.
  EXPECT_FALSE(std::filesystem::exists(BridgeProcess::socketPath(home.path())));
}

}  // namespace bridge_executable_tests
