/*
 * Reads the Unix-domain path limit, a connected peer's user id and this process's effective user
 * id directly from system definitions and calls.
 */
#include "Platform/Net/LocalSocket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::net {

std::size_t maxLocalSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

std::optional<std::uint32_t> peerUserId(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // A length other than the full struct counts as failure too.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return std::nullopt;
  return static_cast<std::uint32_t>(credentials.uid);
}

std::uint32_t currentUserId() { return static_cast<std::uint32_t>(geteuid()); }

}  // namespace platform::net
