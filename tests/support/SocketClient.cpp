/*
 * Gives tests a blocking stream client for a Unix socket, and a polling wait for conditions that
 * other threads bring about. The constructor connects or throws, and sending loops until the bytes
 * are out. Received bytes collect in received_, from which readFrame() cuts frames at the
 * delimiter, calling fill() when no complete frame is there. waitForClose() appends to the same
 * buffer, so frames that arrive while it waits can still be read.
 */
#include "tests/support/SocketClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testing_support {

SocketClient::SocketClient(const std::string& path) {
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating zero, so the path must be shorter than sun_path: an
  // array of 108 bytes takes at most 107 characters.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved first because close() may overwrite it.
    const std::string reason = std::strerror(errno);
    ::close(socket_);
    throw std::runtime_error("connect " + path + ": " + reason);
  }
}

SocketClient::~SocketClient() { close(); }

void SocketClient::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void SocketClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, and so an exception,
    // instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void SocketClient::shutdownWrite() { ::shutdown(socket_, SHUT_WR); }

// Reads what is available into received_; false at end of stream, error or time-out.
bool SocketClient::fill(std::chrono::seconds limit) {
  pollfd entry{socket_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  if (ready <= 0) return false;
  char buffer[65536];
  const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  received_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> SocketClient::readFrame(std::chrono::seconds limit) {
  constexpr std::string_view delimiter = "<||EOM||>";
  for (;;) {
    // One read may bring several frames or part of one; what follows the delimiter stays buffered
    // for later calls. The limit starts anew with each fill().
    if (const auto end = received_.find(delimiter); end != std::string::npos) {
      std::string frame = received_.substr(0, end);
      received_.erase(0, end + delimiter.size());
      return frame;
    }
    if (!fill(limit)) return std::nullopt;
  }
}

bool SocketClient::waitForClose(std::chrono::seconds limit) {
  pollfd entry{socket_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset counts as closed
    if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is checked, so it runs at least once even with a
  // limit of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
