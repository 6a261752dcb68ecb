#pragma once

#include <stop_token>
#include <string>

namespace tovin {

// The selected text of the front application and the bundle id of that application; both may
// be empty.
struct SelectedTextContext {
  std::string text;
  std::string bundleID;
  bool operator==(const SelectedTextContext&) const = default;
};

// Reads the user's selection for a correction.
class ISelectedTextReader {
 public:
  virtual ~ISelectedTextReader() = default;

  // Blocks the calling thread; never fails (an unreadable selection gives empty text). Must not
  // be called on the main thread: its clipboard fallback runs there. Once `stop` is requested,
  // a wait for the main thread ends with an empty text.
  virtual SelectedTextContext getSelectedText(std::stop_token stop) = 0;
};

}  // namespace tovin
