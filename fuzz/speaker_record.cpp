// Arbitrary bytes read as a stored speaker record and as stage timings. Decoding must either
// succeed or throw the JSON coder's error; a decoded value, written and read again, must come
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Tessaro/Diarizer/Clustering/Speaker.hpp"
#include "Tessaro/Diarizer/Core/PipelineTimings.hpp"

using Json = tessaro::KeyedCoding::Json;

namespace {

template <typename Decode>
void roundTrip(const Json& json, Decode decode) {
  std::string first;
  try {
    first = decode(json);
  } catch (const Json::exception&) {
    return;  // refused: the coder's missing-key or type error
  }
  const std::string second = decode(Json::parse(first));
  if (first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json json = Json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  roundTrip(json, [](const Json& value) { return tessaro::Speaker::fromJson(value)->toJson().dump(); });
  roundTrip(json, [](const Json& value) { return tessaro::PipelineTimings::fromJson(value).toJson().dump(); });
  return 0;
}
