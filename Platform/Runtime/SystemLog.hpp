#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel { debug, info, notice, warning, error, fault };

const char* toString(LogLevel level);

struct SystemLogEntry {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;
};

// The system log (unified-log stand-in on syslog(3)): one handle per subsystem and category.
// Safe from any thread. Signposts are not recorded.
class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category);

  void log(LogLevel level, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Every entry is also handed to the capture, when one is installed (tests read what the
  // system log received). Process-wide; pass nullptr to remove it.
  using Capture = std::function<void(const SystemLogEntry&)>;
  static void setCapture(Capture capture);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
