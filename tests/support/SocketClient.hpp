#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// A blocking Unix-socket client standing in for the main application. Reads give up after a
// bounded wait, so a broken server fails the test instead of hanging it.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  void send(std::string_view bytes);
  void sendFrame(std::string_view text) { send(std::string(text) + "<||EOM||>"); }
  void shutdownWrite();
  void close();

  // The next frame the server sent (without its delimiter); nothing when the connection
  // ended or nothing came in time.
  std::optional<std::string> readFrame(std::chrono::seconds limit = std::chrono::seconds(30));
  // True when the server closed the connection (end of stream) within the limit.
  bool waitForClose(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  bool fill(std::chrono::seconds limit);
  int socket_ = -1;
  std::string received_;
};

// Polls `condition` until it holds or the limit passes; for states other threads reach.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace testing_support
