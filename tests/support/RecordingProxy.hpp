#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A stand-in HTTP proxy on 127.0.0.1 (any free port) that records the request line of every
// connection and answers a plain GET with 200 "via proxy", anything else (CONNECT) with 403.
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requestLines() const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
