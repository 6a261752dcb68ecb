#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/SystemLog.hpp"

namespace tessaro {

// The package's logger: one value per component, named by its category. Every call writes one
// system-log entry; warnings and worse are also written at once, as one line, to standard error.
// Immutable after construction; copies may be used from any thread.
struct AppLogger {
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // The level of a raw value; none for values outside 0...5.
  static std::optional<Level> levelFromRawValue(int rawValue);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(std::string_view message) const;
  void info(std::string_view message) const;
  void notice(std::string_view message) const;
  void warning(std::string_view message) const;
  void error(std::string_view message) const;
  void fault(std::string_view message) const;

  // The subsystem of loggers made afterwards with AppLogger(category). A plain static without a
  // lock: a host sets it, if at all, once at start-up before any component is constructed.
  static const std::string& defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  platform::SystemLog osLogger;
  std::string subsystem;
  std::string category;

 private:
  void log(Level level, std::string_view message) const;
  static void logToConsoleSynchronously(Level level, const std::string& category, std::string_view message);
};

}  // namespace tessaro
