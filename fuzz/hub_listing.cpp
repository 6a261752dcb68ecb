// Feeds arbitrary bytes to the hub-listing selection as one listing page, for a repository at
// the hub root and one in a sub-folder. It must either select entries or throw the JSON
// parser's error or UnsafePathError; every selected path must be a safe relative path, and
// every folder to descend must lie inside the listed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/HubListing.hpp"

using tessaro::HubListing;
using tessaro::Repo;

namespace {

void check(Repo repo, const std::string& folder, std::string_view body) {
  const HubListing listing(repo, tessaro::ModelNames::getRequiredModelNames(repo, std::nullopt));
  try {
    for (const auto& entry : listing.select(folder, body)) {
      if (platform::unsafePathReason(entry.path)) std::abort();
      if (entry.isFolder && !folder.empty() && !entry.path.starts_with(folder + "/")) std::abort();
    }
  } catch (const nlohmann::json::exception&) {
  } catch (const platform::UnsafePathError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(Repo::parakeet, "", body);
  check(Repo::qwen3Asr, "f32", body);
  return 0;
}
