#pragma once

#include <memory>
#include <string>

#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Messages/Environment.hpp"
#include "TovinMacOSBridge/Messages/MessageTransport.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketServer.hpp"

namespace tovin {

// The transport over the bridge's Unix-domain socket. Owns its server; destroying the
// transport stops it. The loop must outlive the transport.
class UnixSocketTransport final : public MessageTransport {
 public:
  explicit UnixSocketTransport(platform::MainLoop& loop, std::string socketPath = Environment::socketPath());
  ~UnixSocketTransport() override;

  // Replaces the server with a fresh one for the same path (the old one, never started,
  // removes a stale socket file as it goes) and starts it. Call once, before any publish.
  void initialize() override;
  // Each frame's text reaches `handler` in a later turn of the main loop.
  void subscribe(std::function<void(std::string text)> handler) override;
  void publish(std::string_view message) override;
  void publishAsync(std::string_view message) override;
  void disconnect() override;

  const std::string& socketPath() const { return socketPath_; }
  UnixSocketServer& server() { return *server_; }

 private:
  platform::MainLoop& loop_;
  std::string socketPath_;
  std::unique_ptr<UnixSocketServer> server_;
};

}  // namespace tovin
