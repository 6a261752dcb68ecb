#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Repo.hpp"

namespace tessaro {

// The selection rules applied to one page of a repository's hub listing: which folders the
// walk descends into and which files it keeps, with every path checked first. Pure: the
// caller fetches the pages.
class HubListing {
 public:
  struct Entry {
    bool isFolder = false;
    std::string path;       // from the repository root, "/"-separated, checked
    std::int64_t size = -1; // files only; -1 when the listing gives none
  };

  HubListing(Repo repo, const ModelNames::NameSet& required);

  // The folder the walk starts in: the repository's sub-folder, or "" for the root.
  std::string rootFolder() const { return subPath_.value_or(""); }

  // The folders to descend into and files to keep from the listing body of `folder`, in listing
  // order. A body that is JSON but not an array of objects yields nothing; a body that is not
  // JSON throws the parser's error. An entry with an unsafe path, or a folder to descend that
  // does not lie inside `folder`, throws platform::UnsafePathError.
  std::vector<Entry> select(const std::string& folder, std::string_view body) const;

 private:
  bool shouldDescend(const std::string& directory) const;
  bool shouldKeep(const std::string& file) const;

  Repo repo_;
  std::optional<std::string> subPath_;
  std::vector<std::string> patterns_;
};

}  // namespace tessaro
