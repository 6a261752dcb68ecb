#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tovin {

// A file name from outside that is to be written inside a model folder: relative, made of
// non-empty components other than "." and "..", without control characters, so that
// folder / name stays inside the folder (platform::unsafePathReason).
bool isSafeModelFileName(std::string_view name);

// An address the bridge may fetch: http or https (any letter case) with a host.
bool isFetchableURL(std::string_view url);

// Throws platform::Error naming the first offending entry of a download request (file name ->
// URL).
void checkModelFileRequest(const std::map<std::string, std::string>& files);

}  // namespace tovin
