/*
 * The constructor opens a loopback socket and starts one thread, which serves clients one after
 * another until the destructor shuts that socket down. The thread appends each client's first line
 * to a list that requestLines() copies under the same mutex. Because the line is stored before the
 * answer goes out, a client that has its answer can count on finding its line there.
 */
#include "tests/support/RecordingProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

RecordingProxy::RecordingProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the kernel choose, so getsockname() must follow bind() to
  // learn the real port.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("RecordingProxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
  // Joining before close() keeps the descriptor number from being reused while serve() may still
  // pass it to accept4().
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> RecordingProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void RecordingProxy::serve() {
  while (true) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    // With no line end received, find() gives npos and the whole text is kept, so a client that
    // sends nothing records an empty line and gets 403.
    const std::string line = received.substr(0, received.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    const std::string answer = line.starts_with("GET ")
                                   ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy"
                                   : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace testing_support
