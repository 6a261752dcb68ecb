#pragma once

// The bridge's wire vocabulary: message kinds, push-to-talk state, payload records, the
// message envelope with its JSON coding, and the Base64 used for audio.
#include "TovinMacOSBridge/Base64.hpp"
#include "TovinMacOSBridge/Message.hpp"
#include "TovinMacOSBridge/MessageType.hpp"
#include "TovinMacOSBridge/Payloads.hpp"
