/*
 * Sends one prefixed line to standard error through raw write calls, resuming after a partial
 * write and giving up with a warning on failure.
 */
#include "Tessaro/Diarizer/Offline/Utils/ProfilingLog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessaro::ProfilingLog {

void emit(std::string_view line, const AppLogger& failureLogger) {
  std::string text = "[Profiling] ";
  text += line;
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      // A return of 0 sets no errno, so EIO supplies the reason.
      failureLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(result < 0 ? errno : EIO));
      return;
    }
    written += static_cast<std::size_t>(result);
  }
}

}  // namespace tessaro::ProfilingLog
