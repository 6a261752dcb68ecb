#include "TovinMacOSBridge/Messages/UnixSocketServer.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Net/LocalSocket.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "TovinMacOSBridge/Messages/Utf8.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

namespace {

std::string describe(SocketServerErrorCase kind) {
  switch (kind) {
    case SocketServerErrorCase::pathTooLong: return "The socket path is too long for a Unix socket address";
    case SocketServerErrorCase::listenerFailed: return "The socket listener could not be set up";
    case SocketServerErrorCase::alreadyStarted: return "The socket server was already started";
  }
  return "Socket server error";
}

// Accept failures that concern one client only; the listener goes on at once.
bool isTransientAcceptError(const std::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::interrupted ||
         error == asio::error::try_again || error == asio::error::would_block;
}

// Accept failures for want of descriptors or memory: they pass once other work releases some,
// so the listener tries again after a pause instead of giving up for the rest of the process.
bool isResourceAcceptError(const std::error_code& error) {
  const std::error_code tooManyInSystem(ENFILE, asio::error::get_system_category());
  return error == asio::error::no_descriptors || error == tooManyInSystem || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

// The pause before accepting again after a resource failure: doubles from the first to the
// last, so a lasting shortage costs at most one log line a second.
constexpr auto kFirstAcceptRetryPause = std::chrono::milliseconds(50);
constexpr auto kLastAcceptRetryPause = std::chrono::seconds(1);

// The identity of the file at `path` (not following a symbolic link); absent when none is there.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace

SocketServerError::SocketServerError(SocketServerErrorCase kind, const std::string& detail)
    : CaseError(kind, describe(kind) + ": " + detail) {}

// One client. The socket, the cutter and the read buffer belong to the loop; the outbox is
// guarded by Core::sendMutex.
struct Connection {
  explicit Connection(Protocol::socket socket) : socket(std::move(socket)) {}

  Protocol::socket socket;
  FrameCutter cutter;
  std::array<char, 65536> readBuffer{};
  std::vector<std::string> inFlight;  // frames of the write under way (loop only)

  std::deque<std::string> outbox;
  std::size_t queuedBytes = 0;  // outbox plus inFlight
  bool writing = false;         // a write is scheduled or under way
  // Frames dropped since the queue last had room: a client that stops reading loses frames
  // (audio chunks among them), and the log says when that began and how many it lost.
  std::size_t droppedFrames = 0;
};

struct UnixSocketServer::Core : std::enable_shared_from_this<Core> {
  Core(platform::MainLoop& loop, std::string path, std::size_t maxQueuedBytes)
      : loop(loop), socketPath(std::move(path)), maxQueuedBytes(maxQueuedBytes) {}

  platform::MainLoop& loop;
  const std::string socketPath;
  const std::size_t maxQueuedBytes;
  TovinLogger& logger = TovinLogger::shared();
  std::atomic<bool> started{false};

  std::mutex handlerMutex;
  std::shared_ptr<const MessageHandler> handler;  // guarded by handlerMutex

  std::shared_ptr<Protocol::acceptor> acceptor;  // loop only
  std::unique_ptr<asio::steady_timer> acceptRetry;  // loop only: the pause after a resource failure
  std::chrono::milliseconds acceptRetryPause = kFirstAcceptRetryPause;  // loop only

  // The socket file this server bound; stop() removes the file at the path only when it is
  // still this one, never a later instance's live socket. Set on the loop before listening.
  std::mutex boundMutex;
  std::optional<FileIdentity> boundFile;  // guarded by boundMutex

  mutable std::mutex sendMutex;
  std::shared_ptr<Connection> connection;  // set and cleared on the loop, under sendMutex

  // Runs socket work on the loop: inline on the loop thread, or when the loop no longer runs.
  template <typename F>
  void onLoop(F&& work) {
    if (loop.isLoopThread() || loop.isStopped()) {
      work();
      return;
    }
    try {
      loop.sync(work);
    } catch (const platform::LoopStopped&) {
      work();
    }
  }

  std::shared_ptr<Connection> current() const {
    std::lock_guard lock(sendMutex);
    return connection;
  }

  [[noreturn]] void failStart(SocketServerErrorCase kind, const std::string& detail) {
    SocketServerError error(kind, detail);
    logger.error("Failed to initialize the listener: " + std::string(error.what()));
    throw error;
  }

  void listen() {
    if (socketPath.size() > platform::net::maxLocalSocketPathLength()) {
      failStart(SocketServerErrorCase::pathTooLong,
                std::to_string(socketPath.size()) + " bytes, at most " + std::to_string(platform::net::maxLocalSocketPathLength()) +
                    " fit: " + socketPath);
    }
    std::error_code ignored;
    fs::remove(socketPath, ignored);  // typically the socket of an earlier run
    try {
      platform::folders::createDirectories(fs::path(socketPath).parent_path(), fs::perms::owner_all);
    } catch (const fs::filesystem_error& error) {
      failStart(SocketServerErrorCase::listenerFailed, error.what());
    }

    auto listener = std::make_shared<Protocol::acceptor>(loop.context());
    std::error_code error;
    listener->open(Protocol(), error);
    if (!error) listener->bind(Protocol::endpoint(socketPath), error);
    if (!error) {
      std::lock_guard lock(boundMutex);
      boundFile = identityOf(socketPath);
    }
    // Owner-only before listening: nobody else can connect in between.
    if (!error) fs::permissions(socketPath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (!error) listener->listen(asio::socket_base::max_listen_connections, error);
    if (error) failStart(SocketServerErrorCase::listenerFailed, socketPath + ": " + error.message());

    acceptor = listener;
    // Made now, while resources are plentiful, not when they have run out.
    acceptRetry = std::make_unique<asio::steady_timer>(loop.context());
    logger.info("Server is ready and listening on socket: " + socketPath + ". File exists? " +
                (fs::exists(socketPath, ignored) ? "true" : "false"));
    accept(listener);
  }

  void accept(const std::shared_ptr<Protocol::acceptor>& listener) {
    listener->async_accept([weak = weak_from_this(), listener](std::error_code error, Protocol::socket socket) {
      auto self = weak.lock();
      if (!self || error == asio::error::operation_aborted) return;
      if (error) {
        if (isTransientAcceptError(error)) return self->accept(listener);
        if (isResourceAcceptError(error)) return self->retryAcceptLater(listener, error);
        self->logger.error("Listener failed with error: " + error.message());
        listener->close(error);
        if (self->acceptor == listener) self->acceptor.reset();
        return;
      }
      self->acceptRetryPause = kFirstAcceptRetryPause;
      self->admit(std::move(socket));
      self->accept(listener);
    });
  }

  void retryAcceptLater(const std::shared_ptr<Protocol::acceptor>& listener, const std::error_code& error) {
    const auto pause = acceptRetryPause;
    acceptRetryPause = std::min<std::chrono::milliseconds>(pause * 2, kLastAcceptRetryPause);
    logger.error("Accepting a connection failed: " + error.message() + ". Trying again in " +
                 std::to_string(pause.count()) + " ms.");
    acceptRetry->expires_after(pause);
    acceptRetry->async_wait([weak = weak_from_this(), listener](std::error_code waited) {
      auto self = weak.lock();
      if (!self || waited || self->acceptor != listener) return;  // cancelled, or the listener is gone
      self->accept(listener);
    });
  }

  void admit(Protocol::socket socket) {
    std::error_code ignored;
    if (current()) {
      logger.info("Rejecting new connection as one already exists.");
      socket.close(ignored);
      return;
    }
    const auto peer = platform::net::peerUserId(socket.native_handle());
    const auto own = platform::net::currentUserId();
    if (!peer || *peer != own) {
      logger.error("Rejecting connection from user id " + (peer ? std::to_string(*peer) : std::string("unknown")) +
                   ": only user id " + std::to_string(own) + " may connect.");
      socket.close(ignored);
      return;
    }
    auto client = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(sendMutex);
      connection = client;
    }
    receive(client);
  }

  void receive(const std::shared_ptr<Connection>& client) {
    client->socket.async_read_some(asio::buffer(client->readBuffer),
                                   [weak = weak_from_this(), client](std::error_code error, std::size_t size) {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     if (size > 0 && !self->handleReceivedData(client, std::string_view(client->readBuffer.data(), size))) return;
                                     if (error == asio::error::eof) return self->removeConnection(client);
                                     if (!error) return self->receive(client);
                                     if (error == asio::error::operation_aborted) return;
                                     self->logger.error("Connection error: " + error.message());
                                     self->removeConnection(client);
                                   });
  }

  // False when the connection was closed while handling the block.
  bool handleReceivedData(const std::shared_ptr<Connection>& client, std::string_view block) {
    if (current() != client) return false;
    const auto result = client->cutter.append(block, [&](FrameCutter::Frame& frame) {
      if (!isValidUtf8(frame.view())) {
        logger.error("Failed to decode message as UTF-8");
      } else if (!frame.view().empty()) {
        std::shared_ptr<const MessageHandler> installed;
        {
          std::lock_guard lock(handlerMutex);
          installed = handler;
        }
        if (installed && *installed) (*installed)(frame.take());
      }
      return current() == client;  // the handler may have stopped the server
    });
    if (result == FrameCutter::Result::overflow) {
      logger.error("Buffer exceeded maximum size. Closing connection.");
      removeConnection(client);
    }
    return result == FrameCutter::Result::ok;
  }

  // The connection's buffers go with it, so nothing received or queued outlives it.
  void removeConnection(const std::shared_ptr<Connection>& client) {
    std::error_code ignored;
    client->socket.close(ignored);
    std::lock_guard lock(sendMutex);
    if (connection == client) connection.reset();
    client->outbox.clear();
  }

  void enqueue(std::string frame) {
    std::unique_lock lock(sendMutex);
    if (!connection) return;
    const auto client = connection;
    if (client->queuedBytes + frame.size() > maxQueuedBytes) {
      const bool first = client->droppedFrames++ == 0;
      const std::size_t queued = client->queuedBytes;
      lock.unlock();
      if (first) {
        logger.error("Dropping outgoing message of " + std::to_string(frame.size()) + " bytes: " + std::to_string(queued) +
                     " bytes are already waiting for the client; messages are dropped until it reads again");
      }
      return;
    }
    const std::size_t dropped = std::exchange(client->droppedFrames, 0);
    client->queuedBytes += frame.size();
    client->outbox.push_back(std::move(frame));
    const bool startWriting = !client->writing;
    client->writing = true;
    lock.unlock();
    if (dropped > 0) {
      logger.error("Sending resumed: " + std::to_string(dropped) +
                   " outgoing messages were dropped while the client was not reading");
    }
    if (!startWriting) return;
    loop.post([weak = weak_from_this(), client] {
      if (auto self = weak.lock()) self->writeNext(client);
    });
  }

  // Loop only. Writes everything queued so far in one gathered write; frames leave whole and
  // in queue order because only one write is under way per connection.
  void writeNext(const std::shared_ptr<Connection>& client) {
    std::vector<asio::const_buffer> buffers;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(sendMutex);
      if (connection != client || client->outbox.empty()) {
        client->writing = false;
        return;
      }
      client->inFlight.assign(std::make_move_iterator(client->outbox.begin()), std::make_move_iterator(client->outbox.end()));
      client->outbox.clear();
    }
    for (const auto& frame : client->inFlight) {
      buffers.emplace_back(asio::buffer(frame));
      bytes += frame.size();
    }
    asio::async_write(client->socket, buffers, [weak = weak_from_this(), client, bytes](std::error_code error, std::size_t) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->sendMutex);
        client->queuedBytes -= bytes;
      }
      client->inFlight.clear();
      if (error && error != asio::error::operation_aborted) self->logger.error("Error sending message: " + error.message());
      self->writeNext(client);
    });
  }

  void closeSockets() {
    std::error_code ignored;
    if (acceptRetry) acceptRetry->cancel();
    if (acceptor) {
      acceptor->close(ignored);
      acceptor.reset();
      logger.info("Listener was cancelled.");
    }
    std::shared_ptr<Connection> client;
    {
      std::lock_guard lock(sendMutex);
      client = std::move(connection);
      connection.reset();
    }
    if (client) {
      client->socket.close(ignored);
      std::lock_guard lock(sendMutex);
      client->outbox.clear();
    }
  }

  // Only the file this server bound: an older instance that ends must not take away the socket
  // of a newer one that has since bound the same path.
  void removeSocketFile() {
    std::optional<FileIdentity> bound;
    {
      std::lock_guard lock(boundMutex);
      bound = std::exchange(boundFile, std::nullopt);
    }
    if (!bound || identityOf(socketPath) != bound) return;
    std::error_code error;
    if (fs::remove(socketPath, error)) {
      logger.info("Successfully removed socket file at: " + socketPath);
    } else if (error) {
      logger.error("Failed to remove socket file at: " + socketPath + ". Error: " + error.message());
    }
  }
};

UnixSocketServer::UnixSocketServer(platform::MainLoop& loop, std::string socketPath, std::size_t maxQueuedBytes)
    : core_(std::make_shared<Core>(loop, std::move(socketPath), maxQueuedBytes)) {}

UnixSocketServer::~UnixSocketServer() { stop(); }

const std::string& UnixSocketServer::socketPath() const { return core_->socketPath; }

void UnixSocketServer::setMessageHandler(MessageHandler handler) {
  auto installed = std::make_shared<const MessageHandler>(std::move(handler));
  std::lock_guard lock(core_->handlerMutex);
  core_->handler = std::move(installed);
}

void UnixSocketServer::start() {
  if (core_->started.exchange(true)) throw SocketServerError(SocketServerErrorCase::alreadyStarted, core_->socketPath);
  core_->onLoop([&] { core_->listen(); });
}

void UnixSocketServer::broadcast(std::string_view text) {
  if (!isValidUtf8(text)) {
    core_->logger.error("Error encoding message");
    return;
  }
  if (!hasConnection()) return;  // cheap early out; enqueue checks again under the lock
  std::string frame;
  frame.reserve(text.size() + FrameCutter::delimiter.size());
  frame.append(text);
  frame.append(FrameCutter::delimiter);
  core_->enqueue(std::move(frame));
}

void UnixSocketServer::stop() {
  // Only a started server owns sockets, and only then does the loop have to be running.
  if (core_->started) core_->onLoop([&] { core_->closeSockets(); });
  core_->removeSocketFile();
}

bool UnixSocketServer::hasConnection() const { return core_->current() != nullptr; }

std::size_t UnixSocketServer::receiveBufferSize() const {
  return core_->loop.sync([core = core_] {
    const auto client = core->current();
    return client ? client->cutter.pendingBytes() : std::size_t{0};
  });
}

}  // namespace tovin
