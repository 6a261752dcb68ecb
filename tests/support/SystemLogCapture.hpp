#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/SystemLog.hpp"

namespace testing_support {

// Records what the system log receives while the fixture lives (process-wide capture).
class SystemLogCapture {
 public:
  SystemLogCapture() {
    platform::SystemLog::setCapture([this](const platform::SystemLogEntry& entry) {
      {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
      }
      changed_.notify_all();
    });
  }
  ~SystemLogCapture() { platform::SystemLog::setCapture(nullptr); }
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;

  std::vector<platform::SystemLogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // Messages that contain `text`, at any level.
  std::vector<std::string> messagesContaining(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& entry : entries()) {
      if (entry.message.find(text) != std::string::npos) found.push_back(entry.message);
    }
    return found;
  }

  // Entries whose logged text is exactly `text`: the bridge logger prefixes its system-log
  // entries with "[file:line] ".
  std::size_t countExactly(std::string_view text) const {
    std::size_t count = 0;
    for (const auto& entry : entries()) {
      const std::string_view message = entry.message;
      const bool prefixed = message.size() >= text.size() + 2 && message.ends_with(text) &&
                            message.substr(0, message.size() - text.size()).ends_with("] ") && message.front() == '[';
      count += message == text || prefixed;
    }
    return count;
  }

  bool contains(platform::LogLevel level, std::string_view text) const {
    for (const auto& entry : entries()) {
      if (entry.level == level && entry.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Waits (bounded, so a broken build fails instead of hanging) until an entry at `level`
  // contains `text`.
  bool waitFor(platform::LogLevel level, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& entry : entries_) {
        if (entry.level == level && entry.message.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Waits (bounded) until at least `count` entries, at any level, contain `text`: work that
  // logs from several jobs may still be logging when its last status report arrives.
  bool waitForCount(std::string_view text, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t found = 0;
      for (const auto& entry : entries_) found += entry.message.find(text) != std::string::npos;
      return found >= count;
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::SystemLogEntry> entries_;
};

}  // namespace testing_support
