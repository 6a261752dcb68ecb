/*
 * Puts text on the pasteboard, pastes it by simulating Command-V and reads the selection by
 * simulating Command-C. The public operations take one lock, so their pasteboard steps do not
 * interleave across suspensions. Pasting and reading the selection go through withBackup(), which
 * saves the user's contents first and puts them back afterwards when avoidHistory_ is set. The
 * change count ties the steps together: ownChangeCount_ holds the last count the bridge accounts
 * for, and restore() acts only while the pasteboard still shows it.
 */
#include "TovinMacOSBridge/Insertion/Clipboard.hpp"

#include <exception>

#include "Platform/Text/Graphemes.hpp"

namespace tovin {

using platform::Awaitable;
using platform::desktop::kPlainTextType;
using platform::desktop::PasteboardItem;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a new
// case; the last return serves values outside the enumeration.
const char* describe(Clipboard::ErrorCase kind) {
  switch (kind) {
    case Clipboard::ErrorCase::timeout: return "Operation timed out";
    case Clipboard::ErrorCase::accessibilityDenied: return "Accessibility permissions required";
    case Clipboard::ErrorCase::backupFailed: return "Failed to backup clipboard";
    case Clipboard::ErrorCase::restoreFailed: return "Failed to restore clipboard";
    case Clipboard::ErrorCase::copyFailed: return "Failed to copy to clipboard";
    case Clipboard::ErrorCase::pasteFailed: return "Failed to paste";
  }
  return "Clipboard operation failed";
}

}  // namespace

Clipboard::Error::Error(ErrorCase kind) : CaseError(kind, describe(kind)) {}

// Replaces the general sentence of the case by one that names the operation: "Copy" gives "Copy
// timed out".
Clipboard::Error Clipboard::Error::timeout(const std::string& operation) {
  return Error(ErrorCase::timeout, operation + " timed out");
}

Clipboard::Clipboard(platform::MainLoop& loop, platform::desktop::Pasteboard& pasteboard, KeyboardSimulator& keyboard,
                     TovinLogger& logger)
    : loop_(loop), pasteboard(pasteboard), lock(loop), logger(logger), keyboard_(keyboard) {}

// --- pasteboard access

void Clipboard::write(const std::string& text) {
  pasteboard.clearContents();
  PasteboardItem item{{kPlainTextType, text}};
  if (avoidHistory_) {
    // The markers join the text as further types of the same item, not as items of their own.
    for (const char* marker : {transient, concealed, generated}) item.emplace(marker, std::string());
  }
  pasteboard.writeItems({std::move(item)});
  // Read after both the clear and the write, so that restore() takes neither for someone else's
  // change.
  ownChangeCount_ = pasteboard.changeCount();
}

void Clipboard::save() {
  // Every item with every type it holds, so that images, files and rich text come back whole.
  backup = SavedContent{pasteboard.items(), pasteboard.changeCount()};
  // Gives restore() a count to compare with even when the operation fails before it writes
  // anything.
  ownChangeCount_ = backup->changeCount;
}

void Clipboard::restore() {
  if (!backup) return;
  // The backup is taken out before any check, so it is used at most once and a second call returns
  // at once.
  SavedContent saved = std::move(*backup);
  backup.reset();
  // For example, write() leaves the count at 12 and the user's copy moves it to 13: the two
  // differ, and the user's copy stays.
  if (pasteboard.changeCount() != ownChangeCount_) {
    // Someone (the user, another application) wrote after the bridge did: putting the old
    // clipboard back would destroy what they just copied.
    logger.info("Clipboard: Clipboard changed during the operation, keeping the new contents instead of restoring");
    return;
  }
  pasteboard.clearContents();
  // A pasteboard that was empty at save() is left cleared.
  if (!saved.items.empty()) pasteboard.writeItems(saved.items);
}

// Runs `operation` under the lock, which is held through its waits and the restore until this
// coroutine ends. Without avoidHistory_ nothing is saved or restored, so the pasted or copied text
// stays on the clipboard. A failure is rethrown to the caller after the restore.
template <typename T>
Awaitable<T> Clipboard::withBackup(Awaitable<T> operation) {
  auto held = co_await lock.lock();
  // Read once: it decides the restore even if the setting changes while the operation runs.
  const bool bracketed = avoidHistory_;
  if (bracketed) save();
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      if (bracketed) restore();
      co_return;
    } else {
      T result = co_await std::move(operation);
      if (bracketed) restore();
      co_return result;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (bracketed) {
    logger.error(LogSeparator{""}, "Clipboard: Operation failed, restoring clipboard: ",
                 platform::describeException(failure));
    restore();
  }
  std::rethrow_exception(failure);
}

// The template is defined in this source file, so its result types are instantiated here; another
// result type used from elsewhere needs its own line.
template Awaitable<void> Clipboard::withBackup(Awaitable<void>);
template Awaitable<std::string> Clipboard::withBackup(Awaitable<std::string>);

// --- operations

Awaitable<void> Clipboard::copy(std::string text) {
  // Not bracketed by withBackup(): the text is meant to stay on the clipboard.
  auto held = co_await lock.lock();
  write(text);
}

Awaitable<void> Clipboard::paste(std::string text) {
  // Returns before withBackup(), so an empty text neither waits for the lock nor touches the
  // pasteboard.
  if (text.empty()) {
    logger.debug("Clipboard: Skipping paste - empty text");
    co_return;
  }
  co_await withBackup(pasteOne(std::move(text)));
}

Awaitable<void> Clipboard::pasteOne(std::string text) {
  write(text);
  keyboard_.commandV();
  // The application reads the pasteboard only when it handles the shortcut; without this wait,
  // restore() could put the old contents back first and those would be pasted.
  co_await platform::sleepFor(loop_, pasteSettleTime);
  didEverPasteThisRun_ = true;
}

Awaitable<void> Clipboard::pasteMultipleWithActions(std::vector<Segment> segments) {
  co_await withBackup(pasteEach(std::move(segments)));
}

// Segments run strictly in order, and an exception from one ends the rest. `segments` is a
// by-value parameter, so the references into it stay valid across the suspensions.
Awaitable<void> Clipboard::pasteEach(std::vector<Segment> segments) {
  const std::size_t count = segments.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Segment& segment = segments[i];
    logger.debug(LogSeparator{""}, "Clipboard: Processing segment ", i + 1, "/", count, " (length: ",
                 platform::text::graphemeCount(segment.text), ")");
    if (!segment.text.empty()) {
      write(segment.text);
      keyboard_.commandV();
      co_await platform::sleepFor(loop_, segmentSettleTime);
      didEverPasteThisRun_ = true;
    } else {
      logger.debug(LogSeparator{""}, "Clipboard: Skipping empty segment ", i + 1);
    }
    // Runs for an empty segment too, so a segment can carry an action alone; the clipboard lock is
    // still held meanwhile.
    if (segment.afterPaste) co_await segment.afterPaste();
  }
}

Awaitable<std::string> Clipboard::copySelection() { co_return co_await withBackup(copyOne()); }

Awaitable<std::string> Clipboard::copyOne() {
  // Must be read before the shortcut is sent, as the comparison below is the only sign that the
  // application copied something.
  const long before = pasteboard.changeCount();
  keyboard_.commandC();
  co_await platform::sleepFor(loop_, copySettleTime);
  const long after = pasteboard.changeCount();
  if (after == before) {
    // Nothing was selected (or the application ignored the shortcut): whatever string the
    // pasteboard holds is older and must not pass for the selection.
    logger.error("Clipboard: Copy failed - nothing was copied");
    throw Error(ErrorCase::copyFailed);
  }
  // Counts the application's copy as the bridge's own. Otherwise restore() would take it for a
  // foreign change and leave the selection on the clipboard. Set before the text is checked, so a
  // copy without text is undone as well.
  ownChangeCount_ = after;
  auto text = pasteboard.string();
  if (!text) {
    logger.error("Clipboard: Copy failed - no text in clipboard");
    throw Error(ErrorCase::copyFailed);
  }
  co_return *text;
}

}  // namespace tovin
