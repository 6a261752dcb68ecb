#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Coroutines.hpp"
#include "TovinMacOSBridge/Insertion/Clipboard.hpp"
#include "TovinMacOSBridge/Insertion/KeyboardSimulator.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// Inserts the text of a `paste` message into the focused field through the clipboard and a
// synthetic Command-V. The text may carry embedded commands, "<|" name "|>" tokens:
//   TAB, ENTER: press the key;  WAIT: wait 50 ms;  WAIT_<n>: wait n ms (n > 0).
// Names match without regard to case; any other token vanishes. Outside the applications that
// take mention tagging (Visual Studio Code family, Slack) a mention followed by TAB becomes the
// bare name and WAIT tokens are removed first.
//
// Thread rule: main loop only; insert() is a coroutine there, and the two context reads run
// off the loop (readContext must not block the loop).
class PasteChangeApplier {
 public:
  struct PasteCommand {
    enum class Kind { wait, tab, enter };
    Kind kind = Kind::wait;
    std::int64_t milliseconds = 0;  // wait only

    static PasteCommand wait(std::int64_t milliseconds) { return {Kind::wait, milliseconds}; }
    static PasteCommand tab() { return {Kind::tab, 0}; }
    static PasteCommand enter() { return {Kind::enter, 0}; }
    // The command a token's name stands for; nothing for an unknown name, a zero or
    // malformed wait, or a wait too long to represent.
    static std::optional<PasteCommand> parse(std::string_view name);
    // "wait(milliseconds: 200)", "tab", "enter".
    std::string description() const;
    bool operator==(const PasteCommand&) const = default;
  };

  // Either text (and no command) or a command (and empty text).
  struct PasteSegment {
    std::string text;
    std::optional<PasteCommand> command;
    bool operator==(const PasteSegment&) const = default;
  };

  // Reads the front application's focused field (bundle id, text, selection) without the
  // application lookup or the collectors; resumes on the main loop with the context.
  using ContextReader = std::function<platform::Awaitable<Context>()>;

  // Settle time after each Tab or Return.
  static constexpr auto keySettleTime = std::chrono::milliseconds(99);
  static constexpr std::int64_t defaultWaitMilliseconds = 50;

  PasteChangeApplier(ContextReader readContext, Clipboard& clipboard, KeyboardSimulator& keyboard,
                     platform::MainLoop& loop, TovinLogger& logger = TovinLogger::shared());

  // True when the text and every embedded command went in without error.
  platform::Awaitable<bool> insert(std::string text);

  static bool containsCommands(std::string_view text);
  static std::vector<PasteSegment> parseCommandSegments(std::string_view text);
  static bool isVSCodeLikeApp(const std::optional<std::string>& bundleId, std::string_view appName);
  static bool isSlackApp(const std::optional<std::string>& bundleId, std::string_view appName);
  static bool containsTaggingSyntax(std::string_view text);
  static std::string stripTaggingSyntax(std::string_view text);
  // A mention followed by the Tab token becomes the bare name; linear in the text's length.
  static std::string stripMentionsBeforeTab(std::string_view text);
  // The context changed unless text, selection start and selection end are all equal.
  static bool didContextChange(const Context& before, const Context& after);

 private:
  platform::Awaitable<bool> performPasteWithContextValidation(std::string text, Context baselineContext);
  platform::Awaitable<bool> performCommandBasedPaste(std::string text, Context context);
  platform::Awaitable<void> runCommand(PasteCommand command, std::size_t segmentNumber);

  ContextReader readContext_;
  Clipboard& clipboard_;
  KeyboardSimulator& keyboard_;
  platform::MainLoop& loop_;
  TovinLogger& logger;
};

}  // namespace tovin
