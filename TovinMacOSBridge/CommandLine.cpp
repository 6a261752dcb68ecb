/*
 * Decides from the command line whether the bridge runs at all, and composes the usage text.
 * handle() lets an empty argument list through and answers anything else with an exit status,
 * after writing the usage to one of the two streams it is given. usage() puts the paths worked out
 * at the time of the call between two fixed texts.
 */
#include "TovinMacOSBridge/CommandLine.hpp"

#include <ostream>
#include <string_view>

#include "Tessaro/ASR/AsrModels.hpp"
#include "TovinMacOSBridge/Messages/Environment.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

namespace {

constexpr std::string_view kDescription = R"(Usage: TovinMacOSBridge [--help | -h]

The Tovin bridge: the desktop side of Tovin's dictation. The main application starts it
without arguments and talks to it over a Unix-domain socket. It prints <||READY||> on standard
output once the socket listens, and runs until SIGTERM or SIGINT, which remove the socket.
Run one per user: a second bridge takes the socket path over from the first. On Linux the
keyboard, Accessibility and the clipboard are simulated; the microphone and the output volume
are the sound server's when one answers.

Options:
  -h, --help   print this text and exit; any other argument is refused (exit status 2)
)";

// Starts with a line break on purpose: it makes the blank line after the "models" entry that
// usage() prints just before.
constexpr std::string_view kEnvironment = R"(
Environment:
  HOME                the home the files above are under (else the password database's)
  TMPDIR              where the socket and models go when there is no home (default /tmp)
  REGISTRY_URL, MODEL_REGISTRY_URL
                      the model hub offline models are fetched from, the first that is set
                      (default https://huggingface.co)
  HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN
                      the model hub's access token; the first that is set
  https_proxy, http_proxy
                      proxies for the model hub
  PULSE_SERVER        the sound server for the microphone and the volume (read by libpulse)
  CI                  when set, changes the compute units models ask for (all run on the
                      processor here)
)";

}  // namespace

std::string CommandLine::usage() {
  const auto logFile = TovinLogger::defaultLogFile();
  // The cache directory belongs to one model version; its parent is the folder listed.
  const auto models = tessaro::AsrModels::defaultCacheDirectory(tessaro::AsrModelVersion::v2).parent_path();
  std::string text(kDescription);
  text += "\nFiles:\n";
  text += "  socket  " + Environment::currentSocketPath() + "\n";
  // defaultLogFile() yields nothing when there is no home, and then only the system log is named.
  text += "  log     " + (logFile ? logFile->string() + " (and the system log)" : "the system log only (no home)") + "\n";
  text += "  models  " + models.string() + "\n";
  text += kEnvironment;
  return text;
}

std::optional<int> CommandLine::handle(std::span<const std::string_view> arguments, std::ostream& out,
                                       std::ostream& error) {
  // Must come first, since front() below needs at least one argument.
  if (arguments.empty()) return std::nullopt;
  const bool help = arguments.front() == "--help" || arguments.front() == "-h";
  if (help && arguments.size() == 1) {
    out << usage() << std::flush;
    return 0;
  }
  // Names the first argument that is not accepted. For `--help x` that is `x`, and for `x --help`
  // it is `x` too; `-h -h` refuses the second `-h`. Index 1 exists here because a lone help option
  // has already returned.
  const std::string_view refused = help ? arguments[1] : arguments.front();
  error << "TovinMacOSBridge: unexpected argument '" << refused << "'; the bridge takes none\n\n"
        << usage() << std::flush;
  return 2;
}

}  // namespace tovin
