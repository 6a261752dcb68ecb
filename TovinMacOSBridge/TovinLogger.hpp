#pragma once

#include <concepts>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <version>

#include "Platform/Runtime/SystemLog.hpp"

namespace tovin {

// The caller's file and line, captured by a default argument at the call site.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// libstdc++'s std::source_location needs a compiler builtin that clang 14 (the fuzz build)
// lacks; the older builtins capture the same two facts.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// Passed as the first item of a log call, replaces the one space placed between the items:
//   logger.info(LogSeparator{", "}, "Found", 3);   // "Found, 3"
struct LogSeparator {
  std::string_view text;
};

// The text of one log item: its standard textual description.
template <typename T>
std::string describeLogItem(const T& item) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(item));
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return item.what();
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    return item.message();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return item.string();
  } else if constexpr (requires { item.has_value(); *item; }) {
    return item.has_value() ? describeLogItem(*item) : std::string("nil");
  } else {
    std::ostringstream text;
    text << std::boolalpha << item;
    return text.str();
  }
}

// The first item of a log call together with the caller's source location, which the default
// argument captures at the call site.
class LogFirstItem {
 public:
  template <typename T>
  LogFirstItem(const T& item, SourceLocation location = SourceLocation::current())
      : location_(location) {
    if constexpr (std::is_same_v<T, LogSeparator>) {
      separator_ = item.text;
    } else {
      text_ = describeLogItem(item);
      isItem_ = true;
    }
  }

  const SourceLocation& location() const { return location_; }
  std::string_view separator() const { return separator_; }
  bool isItem() const { return isItem_; }
  std::string& text() { return text_; }

 private:
  SourceLocation location_;
  std::string text_;
  std::string_view separator_ = " ";
  bool isItem_ = false;
};

enum class TovinLogLevel { debug, info, notice, warning, error, critical };

// The bridge's logger: every call goes to the system log (subsystem "com.tovin", category
// "default") and appends one line to ~/Library/Logs/Tovin/bridge.log:
//   2025-01-31T09:05:07Z [INFO] [AppDelegate.cpp:42]: message
// Callable from any thread; file entries are written one at a time, each whole, and a call
// returns once its entry is written. A call never throws.
class TovinLogger {
 public:
  // The process's logger, created on first use from the home folder of that moment.
  static TovinLogger& shared();

  // A logger writing to `logFile` (nothing: system log only). The bridge uses shared(); tests
  // build their own to read the file they name.
  explicit TovinLogger(std::optional<std::filesystem::path> logFile);
  TovinLogger(const TovinLogger&) = delete;
  TovinLogger& operator=(const TovinLogger&) = delete;

  // Library/Logs/Tovin/bridge.log under the home (HOME, else the password database); nothing
  // when neither gives a home.
  static std::optional<std::filesystem::path> defaultLogFile();

  const std::optional<std::filesystem::path>& logFileURL() const { return logFileURL_; }

  template <typename... Items>
  void debug(LogFirstItem first, const Items&... items) { log(TovinLogLevel::debug, first, items...); }
  template <typename... Items>
  void info(LogFirstItem first, const Items&... items) { log(TovinLogLevel::info, first, items...); }
  template <typename... Items>
  void notice(LogFirstItem first, const Items&... items) { log(TovinLogLevel::notice, first, items...); }
  template <typename... Items>
  void warning(LogFirstItem first, const Items&... items) { log(TovinLogLevel::warning, first, items...); }
  template <typename... Items>
  void error(LogFirstItem first, const Items&... items) { log(TovinLogLevel::error, first, items...); }
  template <typename... Items>
  void critical(LogFirstItem first, const Items&... items) { log(TovinLogLevel::critical, first, items...); }

  // One already joined message.
  void write(TovinLogLevel level, std::string_view message, const SourceLocation& location) noexcept;

 private:
  template <typename... Items>
  void log(TovinLogLevel level, LogFirstItem& first, const Items&... items) noexcept {
    try {
      write(level, formatMessage(first, items...), first.location());
    } catch (...) {
      // An item whose description throws (out of memory) loses this entry; logging never throws.
    }
  }

  template <typename... Items>
  static std::string formatMessage(LogFirstItem& first, const Items&... items) {
    [[maybe_unused]] const std::string_view separator = first.separator();
    std::string message = std::move(first.text());
    [[maybe_unused]] bool needsSeparator = first.isItem();
    (
        [&] {
          if (needsSeparator) message += separator;
          message += describeLogItem(items);
          needsSeparator = true;
        }(),
        ...);
    return message;
  }

  void writeToFile(std::string_view levelWord, std::string_view message, const SourceLocation& location);

  platform::SystemLog logger_;
  std::optional<std::filesystem::path> logFileURL_;
  std::mutex fileMutex_;  // one entry at a time; guards the create-or-append choice
};

}  // namespace tovin
