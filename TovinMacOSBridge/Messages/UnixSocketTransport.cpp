/*
 * Forwards publishing, subscribing and disconnecting to the one socket server the transport holds.
 * subscribe() must come after initialize(), because the handler lives in the server that
 * initialize() replaces.
 */
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"

namespace tovin {

UnixSocketTransport::UnixSocketTransport(platform::MainLoop& loop, std::string socketPath)
    : loop_(loop), socketPath_(std::move(socketPath)), server_(std::make_unique<UnixSocketServer>(loop_, socketPath_)) {}

UnixSocketTransport::~UnixSocketTransport() { server_->stop(); }

void UnixSocketTransport::initialize() {
  server_ = std::make_unique<UnixSocketServer>(loop_, socketPath_);
  server_->start();
}

void UnixSocketTransport::subscribe(std::function<void(std::string text)> handler) {
  // The posted work owns its copy of the handler and the text, so it holds no reference to the
  // transport or the server.
  server_->setMessageHandler([&loop = loop_, handler = std::move(handler)](std::string text) {
    loop.post([handler, text = std::move(text)]() mutable { handler(std::move(text)); });
  });
}

void UnixSocketTransport::publish(std::string_view message) { server_->broadcast(message); }

void UnixSocketTransport::publishAsync(std::string_view message) { server_->broadcast(message); }

void UnixSocketTransport::disconnect() { server_->stop(); }

}  // namespace tovin
