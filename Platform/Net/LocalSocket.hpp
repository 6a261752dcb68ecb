#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// What the bridge's Unix-domain socket needs from the system beyond Asio: the address size
// limit and the peer's credentials.
namespace platform::net {

// The longest file-system path a Unix-domain socket address holds (without the terminating
// NUL): 107 bytes on Linux.
std::size_t maxLocalSocketPathLength();

// The user id of the process at the other end of a connected Unix-domain socket (as it was
// when that process connected); nothing when the system cannot tell.
std::optional<std::uint32_t> peerUserId(int socket);

// The effective user id of this process.
std::uint32_t currentUserId();

}  // namespace platform::net
