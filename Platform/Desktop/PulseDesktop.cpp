/*
 * Builds the capture and output sides on one shared connection, beside a referenced base desktop.
 */
#include "Platform/Desktop/PulseDesktop.hpp"

namespace platform::desktop {

PulseDesktop::PulseDesktop(Desktop& base, std::shared_ptr<PulseConnection> connection)
    : base_(base), connection_(std::move(connection)), capture_(connection_), output_(connection_) {}

}  // namespace platform::desktop
