// Feeds arbitrary bytes through frame cutting and message decoding, as bytes from the socket
// would go. Checks, besides the absence of crashes: every frame the cutter hands out is
// delimiter-free; a decoded message encodes and decodes back to itself; Base64 that decodes
// encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TovinMacOSBridge/Types.hpp"
#include "TovinMacOSBridge/Messages/FrameCutter.hpp"
#include "TovinMacOSBridge/Messages/Utf8.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void decodeFrame(std::string_view frame) {
  check(frame.find(tovin::FrameCutter::delimiter) == std::string_view::npos);
  if (!tovin::isValidUtf8(frame) || frame.empty()) return;
  if (const auto bytes = tovin::base64Decode(frame)) check(tovin::base64Encode(*bytes) == frame);
  tovin::Message message;
  try {
    message = tovin::decodeMessage(frame);
  } catch (const tovin::MessageCodingError&) {
    return;
  }
  const std::string encoded = tovin::encodeMessage(message);  // a decoded message always encodes
  check(tovin::decodeMessage(encoded) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the stream is split into reads and how small the cap is,
  // so that splits and overflows are explored too.
  const std::size_t readSize = 1 + data[0] % 64;
  const std::size_t cap = data[1] < 128 ? tovin::FrameCutter::defaultMaxBufferSize : 16 + data[1];
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  tovin::FrameCutter cutter(cap);
  while (!stream.empty()) {
    const std::string_view read = stream.substr(0, readSize);
    stream.remove_prefix(read.size());
    bool take = false;
    const auto result = cutter.append(read, [&](tovin::FrameCutter::Frame& frame) {
      // Alternate between reading frames in place and taking them, as the server does.
      take = !take;
      if (take) {
        decodeFrame(frame.take());
      } else {
        decodeFrame(frame.view());
      }
      return true;
    });
    if (result == tovin::FrameCutter::Result::overflow) cutter.reset();  // a new connection
    check(cutter.pendingBytes() <= cap);
  }
  return 0;
}
