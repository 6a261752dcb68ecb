/*
 * Draws a random UUID and returns its text in one call.
 */
#include "Platform/Runtime/RandomUUID.hpp"

#include "Platform/Runtime/UUID.hpp"

namespace platform {

std::string randomUUIDString() { return UUID::random().uuidString(); }

}  // namespace platform
