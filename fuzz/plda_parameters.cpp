// Arbitrary bytes read as the offline diarizer's PLDA parameter file. Decoding must either give
// one value per whole 4 bytes of the Base64 payload or throw the diarizer's error or the JSON
// parser's; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  try {
    const auto psi = tessaro::OfflineDiarizerModels::decodePLDAPsi(contents);
    if (psi.empty()) std::abort();  // fewer than 4 bytes must have been refused
  } catch (const tessaro::OfflineDiarizationError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
