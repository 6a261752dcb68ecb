#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Runtime/Error.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Messages/FrameCutter.hpp"

namespace tovin {

enum class SocketServerErrorCase {
  pathTooLong,     // the socket path does not fit in a Unix socket address
  listenerFailed,  // the socket's folder, the socket or the listener could not be set up
  alreadyStarted,  // a server is started once; the transport makes a new one
};

class SocketServerError : public platform::CaseError<SocketServerErrorCase> {
 public:
  SocketServerError(SocketServerErrorCase kind, const std::string& detail);
};

// The bridge's end of its connection to the main application: a listener on a Unix-domain
// socket serving one client at a time. Incoming bytes are cut into UTF-8 text frames at
// "<||EOM||>" and handed to the message handler; outgoing texts leave with the delimiter.
//
// Threads: accepting, reading, framing and the handler calls run on the main loop, one at a
// time, in arrival order. start(), stop() and the destructor may be called from any thread (off
// the loop they wait for the loop to do the socket work). broadcast() is safe from any thread
// and never waits for the peer. The loop must outlive the server. Running out of descriptors
// while accepting is logged and the listener tries again after a pause.
//
// Security: the socket's folder is created owner-only when missing, the socket file is
// owner-only, and a client whose user id differs from ours is refused.
class UnixSocketServer {
 public:
  using MessageHandler = std::function<void(std::string text)>;

  static constexpr std::size_t maxBufferSize = FrameCutter::defaultMaxBufferSize;
  // Outgoing bytes queued for one client beyond which a new frame is dropped (and logged)
  // rather than queued: a client that stops reading must not grow the bridge without bound.
  // Generous, so that a burst of audio chunks or a 50 MiB frame still passes.
  static constexpr std::size_t defaultMaxQueuedBytes = std::size_t{128} << 20;

  UnixSocketServer(platform::MainLoop& loop, std::string socketPath, std::size_t maxQueuedBytes = defaultMaxQueuedBytes);
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  const std::string& socketPath() const;

  // Installs the handler, replacing any earlier one; any thread. A frame cut while no handler
  // is installed is dropped.
  void setMessageHandler(MessageHandler handler);

  // Removes a stale file at the path, creates the folder when missing, binds, restricts the
  // socket file to the owner and listens. Returns once the listener accepts clients; throws
  // SocketServerError (after logging) when it cannot.
  void start();

  // Sends `text` and the delimiter to the current client, whole and after every frame queued
  // before it; dropped silently when no client is connected.
  void broadcast(std::string_view text);

  // Closes the listener and the client, forgets unsent and unframed bytes, and removes the socket
  // file if it is still the one this server bound (a newer server's socket at the same path
  // stays). Safe to repeat, and on a server never started.
  void stop();

  // For tests and diagnostics: whether a client is connected, and how many received bytes
  // wait for their delimiter. Any thread.
  bool hasConnection() const;
  std::size_t receiveBufferSize() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tovin
