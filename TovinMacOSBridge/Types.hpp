#pragma once

// The bridge's wire vocabulary: message kinds, push-to-talk state, payload records, the
// message envelope with its JSON coding, and the Base64 used for audio.
#include "TovinMacOSBridge/Messages/Base64.hpp"
#include "TovinMacOSBridge/Messages/Message.hpp"
#include "TovinMacOSBridge/Messages/MessageType.hpp"
#include "TovinMacOSBridge/Messages/Payloads.hpp"
