#include "TovinMacOSBridge/Insertion/PasteChangeApplier.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <optional>

#include "Platform/Runtime/Error.hpp"
#include "Platform/Runtime/FalseWarnings.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Unicode.hpp"

namespace tovin {

using platform::Awaitable;
using platform::text::Regex;

namespace {

constexpr std::array<std::string_view, 6> kVSCodeLikeBundleIds{
    "com.todesktop.230313mzl4w4u92", "com.microsoft.VSCode", "com.microsoft.VSCodeInsiders",
    "com.visualstudio.code",         "com.exafunction.windsurf", "com.google.antigravity"};
constexpr std::array<std::string_view, 6> kVSCodeLikeAppNames{"cursor",   "visual studio code", "vs code",
                                                              "vscode",   "windsurf",           "antigravity"};
constexpr std::array<std::string_view, 2> kSlackBundleIds{"com.tinyspeck.slackmacgap", "com.slack.slack"};
constexpr std::array<std::string_view, 1> kSlackAppNames{"slack"};

// The patterns are constants; one that failed to compile would be a build defect, so a failure
// leaves the regex absent and the callers fall back to treating the text as plain.
std::optional<Regex> compiled(std::string_view pattern) {
  try {
    return Regex(pattern);
  } catch (const platform::text::RegexError&) {
    return std::nullopt;
  }
}

const std::optional<Regex>& commandToken() {
  static const auto regex = compiled(R"(<\|(\w+)\|>)");
  return regex;
}
const std::optional<Regex>& taggingToken() {
  static const auto regex = compiled(R"(<\|[^|]+\|>)");
  return regex;
}
const std::optional<Regex>& waitToken() {
  static const auto regex = compiled(R"(<\|WAIT(_\d+)?\|>)");
  return regex;
}

template <std::size_t BundleCount, std::size_t NameCount>
bool isApp(const std::optional<std::string>& bundleId, std::string_view appName,
           const std::array<std::string_view, BundleCount>& bundleIds,
           const std::array<std::string_view, NameCount>& names) {
  if (bundleId && std::ranges::find(bundleIds, *bundleId) != bundleIds.end()) return true;
  const std::string name = platform::text::trimmed(platform::text::lowercased(appName));
  return std::ranges::any_of(names, [&](std::string_view entry) { return name.find(entry) != std::string::npos; });
}

std::string asciiUppercased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The longest wait whose deadline (now plus the wait) a steady-clock time can still hold: half
// the clock's range, about 146 years, in milliseconds.
constexpr std::int64_t kLongestWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(platform::Duration::max()).count() / 2;

// A decimal number of milliseconds above 0; nothing for anything else, including a number too
// large to represent (which would otherwise wrap around into a short or negative wait).
std::optional<std::int64_t> parseMilliseconds(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value <= 0 || value > kLongestWait) return std::nullopt;
  return value;
}

}  // namespace

// --- commands

std::optional<PasteChangeApplier::PasteCommand> PasteChangeApplier::PasteCommand::parse(std::string_view name) {
  const std::string upper = asciiUppercased(name);
  constexpr std::string_view waitPrefix = "WAIT_";
  if (upper.starts_with(waitPrefix)) {
    auto milliseconds = parseMilliseconds(std::string_view(upper).substr(waitPrefix.size()));
    if (!milliseconds) return std::nullopt;
    return wait(*milliseconds);
  }
  if (upper == "WAIT") return wait(defaultWaitMilliseconds);
  if (upper == "TAB") return tab();
  if (upper == "ENTER") return enter();
  return std::nullopt;
}

std::string PasteChangeApplier::PasteCommand::description() const {
  switch (kind) {
    case Kind::wait: return "wait(milliseconds: " + std::to_string(milliseconds) + ")";
    case Kind::tab: return "tab";
    case Kind::enter: return "enter";
  }
  return "unknown";
}

bool PasteChangeApplier::containsCommands(std::string_view text) {
  return text.find("<|") != std::string_view::npos && text.find("|>") != std::string_view::npos;
}

std::vector<PasteChangeApplier::PasteSegment> PasteChangeApplier::parseCommandSegments(std::string_view text) {
  const auto& token = commandToken();
  if (!token) return {PasteSegment{std::string(text), std::nullopt}};
  std::vector<PasteSegment> segments;
  std::size_t position = 0;
  for (const auto& match : token->allMatches(text)) {
    if (match.byteOffset > position) {
      segments.push_back({std::string(text.substr(position, match.byteOffset - position)), std::nullopt});
    }
    if (auto command = PasteCommand::parse(match.groups.at(0).value_or(""))) {
      segments.push_back({std::string(), command});
    }
    position = match.byteOffset + match.byteLength;
  }
  if (position < text.size()) segments.push_back({std::string(text.substr(position)), std::nullopt});
  return segments;
}

// --- application rules

bool PasteChangeApplier::isVSCodeLikeApp(const std::optional<std::string>& bundleId, std::string_view appName) {
  return isApp(bundleId, appName, kVSCodeLikeBundleIds, kVSCodeLikeAppNames);
}

bool PasteChangeApplier::isSlackApp(const std::optional<std::string>& bundleId, std::string_view appName) {
  return isApp(bundleId, appName, kSlackBundleIds, kSlackAppNames);
}

bool PasteChangeApplier::containsTaggingSyntax(std::string_view text) {
  const auto& tag = taggingToken();
  return tag && tag->containsMatch(text);
}

std::string PasteChangeApplier::stripTaggingSyntax(std::string_view text) {
  std::string stripped = stripMentionsBeforeTab(text);
  if (const auto& wait = waitToken()) stripped = wait->replaceAll(stripped, "");
  return stripped;
}

// Replaces every match of "@([^\s<]+)<\|TAB\|>" by its group, in one pass: a backtracking
// engine re-reads the rest of the run for every at sign, quadratic in a long run of them.
// The run after an at sign cannot hold "<", so it ends at the first white space or "<"; only
// there can the Tab token follow, and every at sign inside the run shares that one end.
std::string PasteChangeApplier::stripMentionsBeforeTab(std::string_view text) {
  constexpr std::string_view tabToken = "<|TAB|>";
  std::string result;
  result.reserve(text.size());
  std::size_t copied = 0;  // text before this offset is in `result` already
  std::size_t at = text.find('@');
  while (at != std::string_view::npos) {
    std::size_t end = at + 1;  // the end of the run of characters other than white space and "<"
    while (end < text.size() && text[end] != '<') {
      std::size_t length = 0;
      if (platform::text::isWhitespaceOrNewline(platform::text::codePointAt(text, end, &length))) break;
      end += length;
    }
    if (end > at + 1 && text.substr(end).starts_with(tabToken)) {
      result.append(text, copied, at - copied);
      result.append(text, at + 1, end - at - 1);
      copied = end + tabToken.size();
      at = text.find('@', copied);
    } else {
      at = text.find('@', end);  // an at sign inside the run ends at the same place
    }
  }
  result.append(text, copied);
  return result;
}

bool PasteChangeApplier::didContextChange(const Context& before, const Context& after) {
  return before.textFieldContent != after.textFieldContent || before.selectionStart != after.selectionStart ||
         before.selectionEnd != after.selectionEnd;
}

// --- insertion

PasteChangeApplier::PasteChangeApplier(ContextReader readContext, Clipboard& clipboard, KeyboardSimulator& keyboard,
                                       platform::MainLoop& loop, TovinLogger& logger)
    : readContext_(std::move(readContext)), clipboard_(clipboard), keyboard_(keyboard), loop_(loop), logger(logger) {}

// GCC 12 falsely: Asio frees the coroutine frame with the operator delete that matches its new.
PLATFORM_FALSE_WARNING_BEGIN("-Wmismatched-new-delete")
Awaitable<bool> PasteChangeApplier::insert(std::string text) {
  Context baseline = co_await readContext_();
  const auto& bundleId = baseline.activeApplicationBundleId;
  const auto& appName = baseline.activeApplication;
  if (!isVSCodeLikeApp(bundleId, appName) && !isSlackApp(bundleId, appName) && containsTaggingSyntax(text)) {
    logger.info("ChangeApplier: Not in tagging-supported app, stripping tagging syntax");
    text = stripTaggingSyntax(text);
  }
  if (containsCommands(text)) {
    logger.info("ChangeApplier: Using command-based paste");
    co_return co_await performCommandBasedPaste(std::move(text), std::move(baseline));
  }
  co_return co_await performPasteWithContextValidation(std::move(text), std::move(baseline));
}
PLATFORM_FALSE_WARNING_END

Awaitable<bool> PasteChangeApplier::performPasteWithContextValidation(std::string text, Context baselineContext) {
  // Any exception is a failure, whatever its type and even when its message is empty.
  std::optional<std::string> failure;
  try {
    co_await clipboard_.paste(std::move(text));
  } catch (...) {
    failure = platform::describeException(std::current_exception());
  }
  if (failure) {
    logger.error(LogSeparator{""}, "ChangeApplier: Clipboard paste failed: ", *failure);
    co_return false;
  }
  const Context after = co_await readContext_();
  if (!didContextChange(baselineContext, after)) {
    logger.info("ChangeApplier: Clipboard paste succeeded but AX context did not visibly change; treating as success");
  }
  co_return true;
}

Awaitable<bool> PasteChangeApplier::performCommandBasedPaste(std::string text, Context) {
  const auto segments = parseCommandSegments(text);
  logger.info(LogSeparator{""}, "ChangeApplier: Parsed ", segments.size(), " segments");
  std::vector<Clipboard::Segment> pairs;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const std::size_t number = i + 1;
    logger.debug(LogSeparator{""}, "ChangeApplier: Segment ", number, ": command=",
                 segment.command ? segment.command->description() : std::string("nil"), ", text='", segment.text,
                 "'");
    Clipboard::Segment pair{segment.text, nullptr};
    if (segment.command) {
      pair.afterPaste = [this, command = *segment.command, number]() { return runCommand(command, number); };
    }
    pairs.push_back(std::move(pair));
  }
  std::optional<std::string> failure;
  try {
    co_await clipboard_.pasteMultipleWithActions(std::move(pairs));
  } catch (...) {
    failure = platform::describeException(std::current_exception());
  }
  if (failure) {
    logger.error(LogSeparator{""}, "ChangeApplier: Command-based paste failed: ", *failure);
    co_return false;
  }
  logger.info("ChangeApplier: Command-based paste completed successfully");
  co_return true;
}

Awaitable<void> PasteChangeApplier::runCommand(PasteCommand command, std::size_t segmentNumber) {
  switch (command.kind) {
    case PasteCommand::Kind::wait:
      logger.debug(LogSeparator{""}, "ChangeApplier: Segment ", segmentNumber, " - executing WAIT (",
                   command.milliseconds, "ms)");
      co_await platform::sleepFor(loop_, std::chrono::milliseconds(command.milliseconds));
      break;
    case PasteCommand::Kind::tab:
      logger.debug(LogSeparator{""}, "ChangeApplier: Segment ", segmentNumber, " - executing TAB");
      keyboard_.tab();
      co_await platform::sleepFor(loop_, keySettleTime);
      break;
    case PasteCommand::Kind::enter:
      logger.debug(LogSeparator{""}, "ChangeApplier: Segment ", segmentNumber, " - executing ENTER");
      keyboard_.enter();
      co_await platform::sleepFor(loop_, keySettleTime);
      break;
  }
}

}  // namespace tovin
