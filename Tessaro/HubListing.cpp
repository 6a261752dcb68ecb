/*
 * Decides, from one page of JSON, where the repository walk goes next and what it downloads. The
 * constructor turns the required names into path prefixes; select reads each entry, checks its
 * path and asks shouldDescend or shouldKeep, which compare it with those prefixes. Nothing changes
 * after construction, so pages can be passed in any order.
 */
#include "Tessaro/HubListing.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/SafePath.hpp"

namespace tessaro {
namespace {

bool endsWithAny(const std::string& text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

}  // namespace

// The closing slash limits a match to whole folder names: "Encoder.mlmodelc/" does not match
// "Encoder.mlmodelc2/x". A required plain file such as "vocab.json" becomes "vocab.json/", which
// no file path starts with, so it is kept through its suffix in shouldKeep instead.
HubListing::HubListing(Repo repo, const ModelNames::NameSet& required) : repo_(repo), subPath_(repo.subPath()) {
  for (const auto& name : required) patterns_.push_back(subPath_ ? *subPath_ + "/" + name + "/" : name + "/");
}

std::vector<HubListing::Entry> HubListing::select(const std::string& folder, std::string_view body) const {
  const auto entries = nlohmann::json::parse(body);
  std::vector<Entry> selected;
  if (!entries.is_array()) return selected;
  // One element of another kind discards the whole page, not just itself.
  if (!std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_object(); })) return selected;
  for (const auto& entry : entries) {
    const auto path = entry.find("path");
    const auto type = entry.find("type");
    if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
    const std::string entryPath = path->template get<std::string>();
    const std::string entryType = type->template get<std::string>();
    if (entryType != "directory" && entryType != "file") continue;
    // Every path is checked before the walk acts on any: one offending entry fails the download.
    if (auto reason = platform::unsafePathReason(entryPath)) {
      throw platform::UnsafePathError("Unsafe path " + platform::quotedPath(entryPath) + " in the hub listing of " +
                                      repo_.remotePath() + ": " + *reason);
    }
    if (entryType == "directory") {
      // Unwanted folders are dropped before the containment test, so only a folder the walk would
      // enter can fail it. A page for "a" that names "a" again fails, because "a" does not start
      // with "a/".
      if (!shouldDescend(entryPath)) continue;
      // A folder must lie below the one listed, or the walk could go round in circles.
      if (!folder.empty() && !entryPath.starts_with(folder + "/")) {
        throw platform::UnsafePathError("Unsafe path " + platform::quotedPath(entryPath) + " in the hub listing of " +
                                        repo_.remotePath() + ": it is not inside " + platform::quotedPath(folder));
      }
      selected.push_back({true, entryPath, -1});
    } else if (shouldKeep(entryPath)) {
      // An unknown size must stay -1: downloadRepo creates an empty file for 0 without asking the
      // hub.
      const auto size = entry.find("size");
      const bool known = size != entry.end() && size->is_number_integer();
      selected.push_back({false, entryPath, known ? size->template get<std::int64_t>() : -1});
    }
  }
  return selected;
}

// Accepts folders inside a wanted prefix and also those leading to one. For the prefix "x/y/",
// both "x" and "x/y/z" pass, but "x/w" does not. Everything in the sub-folder passes, as
// shouldKeep may want files there by suffix.
bool HubListing::shouldDescend(const std::string& directory) const {
  if (subPath_ && (directory == *subPath_ || directory.starts_with(*subPath_ + "/"))) return true;
  for (const auto& pattern : patterns_) {
    if (directory.starts_with(pattern) || pattern.starts_with(directory + "/")) return true;
  }
  return !subPath_ && patterns_.empty();
}

// The suffixes bring in vocabularies and settings that lie outside the model bundles. With a
// sub-folder, a file elsewhere is refused even if its suffix fits.
bool HubListing::shouldKeep(const std::string& file) const {
  const bool matches = patterns_.empty() ||
                       std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) { return file.starts_with(p); });
  if (subPath_) return file.starts_with(*subPath_ + "/") && (matches || endsWithAny(file, {".json", ".model", ".bin"}));
  return matches || endsWithAny(file, {".json", ".txt"});
}

}  // namespace tessaro
