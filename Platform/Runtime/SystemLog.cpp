/*
 * Writes each message to syslog, then gives a copy to the process-wide capture if one is set. One
 * mutex guards the capture both while it is replaced and while it runs.
 */
#include "Platform/Runtime/SystemLog.hpp"

#include <syslog.h>

#include <mutex>

namespace platform {
namespace {

std::mutex& captureMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemLog::Capture& capture() {
  // Built on first use, so it is ready even for a message logged during static initialisation.
  static SystemLog::Capture installed;
  return installed;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::warning: return LOG_WARNING;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

}  // namespace

const char* toString(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void SystemLog::log(LogLevel level, std::string_view message) const {
  // The precision bounds the text, because a string_view need not end in a null character.
  syslog(syslogPriority(level), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
         static_cast<int>(message.size()), message.data());
  std::lock_guard lock(captureMutex());
  // Called with the mutex held, so the capture must not log or call setCapture() itself: the mutex
  // is not recursive.
  if (capture()) capture()({subsystem_, category_, level, std::string(message)});
}

void SystemLog::setCapture(Capture installed) {
  std::lock_guard lock(captureMutex());
  capture() = std::move(installed);
}

}  // namespace platform
