/*
 * Collects names of chat partners by walking the accessibility tree of the frontmost application,
 * once the given name or bundle id has been recognised as Slack. Each window takes one of two
 * routes: if a web area lies near its top, texts are harvested with their depth and role and
 * filtered afterwards; otherwise the tree is searched for a header and the entries after it are
 * read. Both routes finish with the same shape test and feed one ordered set, so a name seen twice
 * is reported once. The tree's size is up to another process, so depth limits bound the recursion
 * and element budgets bound the two main walks. An attribute that yields nothing counts as absent
 * and does not end a search.
 */
#include "TovinMacOSBridge/Accessibility/SlackUserCollector.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Unicode.hpp"
#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"
#include "TovinMacOSBridge/EscapedForLog.hpp"

namespace tovin {

namespace ax = platform::desktop::ax;
using platform::desktop::AXElement;
using platform::text::graphemeCount;
using platform::text::lowercased;
using platform::text::trimmed;

namespace {

// Both phrases are matched with exact case, unlike the stop list, so changing their capitals
// changes what is found.
constexpr std::string_view kDirectMessageWith = "Direct message with";
constexpr std::string_view kDirectMessages = "Direct Messages";

// Sidebar labels and controls that look like names; compared without regard to case.
constexpr std::array<std::string_view, 62> kStopList = {
    "Direct Messages", "Apps", "Channels", "More", "Home", "DMs", "Activity", "Saved", "Mentions & reactions",
    "Threads", "Send a message", "Browse Slack", "Search", "Help", "What's new", "Preferences", "Set yourself as",
    "Notifications", "All unreads", "Drafts", "Huddles", "Canvases", "Files", "People", "User groups", "Message",
    "Profile", "Status", "Invite people", "Create", "Workspace", "Tools", "Add", "Edit", "View", "Settings",
    "User suggestions collapsed", "User suggestions expanded", "inserted User suggestions collapsed",
    "inserted User suggestions expanded", "this button also has an action to zoom the window", "Toggle file",
    "Send now", "Run shortcut", "Record video clip", "Record audio clip", "New message", "Move conversation",
    "Mention someone", "List", "Folder", "Emoji", "Back in history", "Forward in history", "Add canvas", "Add apps",
    "with 1 unread", "with unread", "typing", "online", "offline", "away"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}
bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool endsWithAny(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view suffix) { return text.ends_with(suffix); });
}

// Counts user-perceived characters, not bytes, so a letter with a combining accent is one. "Bo"
// passes and "J" does not. The upper bound is tighter than the 50 that isLikelyUserName allows.
bool hasCandidateLength(std::string_view text) {
  const auto count = graphemeCount(text);
  return count >= 2 && count <= 30;
}

// The tables below are never destroyed: a collection still running on the shared pool at exit
// may read them.
const std::set<std::string>& lowerStopList() {
  // Built on the first call; concurrent first calls wait for that one initialisation. The entries
  // go through the same lowercased() as the text looked up later, so both sides fold case alike.
  static const auto* list = [] {
    auto* lower = new std::set<std::string>;
    for (auto entry : kStopList) lower->insert(lowercased(entry));
    return lower;
  }();
  return *list;
}

// The rest of a comma's line: "Bob, 2 unread" keeps "Bob".
const platform::text::Regex& commaTail() {
  static const auto* regex = new platform::text::Regex(",.*");
  return *regex;
}


// The name in a description "… Direct message with NAME, …": the text between the first
// occurrence of the phrase and the next (or the end), without its comma tail; absent when the
// phrase is missing or nothing is left.
std::optional<std::string> nameFromDescription(std::string_view description) {
  // "Direct message with Ann, active" leaves the piece " Ann, active"; dropping the comma tail
  // gives " Ann" and trimming gives "Ann".
  const auto first = description.find(kDirectMessageWith);
  if (first == std::string_view::npos) return std::nullopt;
  auto piece = description.substr(first + kDirectMessageWith.size());
  // A description that repeats the phrase would otherwise run two names together: "Direct message
  // with Ann Direct message with Bob" yields "Ann".
  if (auto next = piece.find(kDirectMessageWith); next != std::string_view::npos) piece = piece.substr(0, next);
  auto name = trimmed(commaTail().replaceAll(piece, ""));
  if (name.empty()) return std::nullopt;
  return name;
}

// ["a", "b"]
std::string listLiteral(const std::set<std::string>& names) {
  std::string text = "[";
  for (const auto& name : names) {
    // A size above 1 means that something already follows the opening bracket, so the first name
    // gets no separator.
    if (text.size() > 1) text += ", ";
    text.append("\"").append(escapedForLog(name)).append("\"");
  }
  return text + "]";
}

}  // namespace

SlackUserCollector::SlackUserCollector(platform::desktop::Workspace& workspace,
                                       platform::desktop::Accessibility& accessibility, platform::Clock& clock,
                                       TovinLogger& logger)
    : workspace_(workspace), accessibility_(accessibility), clock_(clock), logger_(logger) {}

// Either sign is enough: a matching name decides without the bundle id, and a missing id matters
// only when the name differs. Both comparisons ignore case.
bool SlackUserCollector::isSlackApp(const std::string& appName, const std::optional<std::string>& bundleId) {
  if (lowercased(appName) == "slack") return true;
  if (!bundleId) return false;
  const auto id = lowercased(*bundleId);
  return id == "com.tinyspeck.slackmacgap" || id == "com.slack.slack";
}

std::optional<SlackUserCollector::Extraction> SlackUserCollector::collectSlackUsersIfSupported(
    const std::string& appName, const std::optional<std::string>& bundleId) {
  // The preconditions run before any tree access, so another application costs no accessibility
  // reads. Absent means that no search took place; a search that finds nobody returns an
  // Extraction with an empty list.
  if (!isSlackApp(appName, bundleId)) return std::nullopt;
  if (!accessibility_.isProcessTrusted()) return std::nullopt;
  // The arguments only gate the call. The process whose tree is read is whichever application is
  // in front at this moment.
  const auto front = workspace_.frontmostApplication();
  if (!front) return std::nullopt;
  const auto start = clock_.now();
  const auto windowList = windows(accessibility_.applicationElement(front->processIdentifier));
  if (windowList.empty()) return std::nullopt;

  std::set<std::string> users;
  for (const auto& window : windowList) {
    std::set<std::string> found;
    // The route is chosen per window by whether a web area exists, not by what it yields: a web
    // area without names does not lead to the header search.
    if (auto webArea = findWebArea(window)) {
      logger_.info("Found AXWebArea, searching for DMs inside it");
      found = findDMsInWebArea(*webArea);
    } else {
      found = findDMsProperlyTargeted(window);
    }
    users.insert(found.begin(), found.end());
  }

  const double elapsedMs = std::chrono::duration<double, std::milli>(clock_.now() - start).count();
  char elapsed[32];
  // One decimal is kept, so 12.34 ms is logged as "12.3ms"; snprintf cannot write past the buffer.
  std::snprintf(elapsed, sizeof elapsed, "%.1f", elapsedMs);
  logger_.info("SlackUserCollector: Found " + std::to_string(users.size()) + " users in " + elapsed + "ms");
  // std::set<std::string> orders by byte, which for UTF-8 is code-point order.
  return Extraction{{users.begin(), users.end()}};
}

std::vector<AXElement> SlackUserCollector::windows(const AXElement& application) {
  // A focused window is searched alone; the whole window list is read only when there is none.
  if (auto focused = AXUtils::elementAttribute(accessibility_, application, ax::focusedWindow)) return {*focused};
  return AXUtils::elementListAttribute(accessibility_, application, ax::windows).value_or(std::vector<AXElement>{});
}

std::optional<std::string> SlackUserCollector::string(const AXElement& element, std::string_view attribute) {
  return AXUtils::stringAttribute(accessibility_, element, attribute);
}

// A missing child list becomes an empty one, which simply ends the recursion at that element.
std::vector<AXElement> SlackUserCollector::children(const AXElement& element) {
  return AXUtils::elementListAttribute(accessibility_, element, ax::children).value_or(std::vector<AXElement>{});
}

// ---- web-area strategy

std::optional<AXElement> SlackUserCollector::findWebArea(const AXElement& window) {
  std::optional<AXElement> found;
  traverse(window, 0, found);
  return found;
}

// Depth-first search, parent before children. `found` is both the result and the stop signal: once
// it is set, the calls for the remaining siblings return before reading anything. An element at
// webAreaSearchDepth is still tested, but its children are not.
void SlackUserCollector::traverse(const AXElement& element, int depth, std::optional<AXElement>& found) {
  if (depth > webAreaSearchDepth || found) return;
  if (string(element, ax::role) == "AXWebArea") {
    found = element;
    return;
  }
  for (const auto& child : children(element)) traverse(child, depth + 1, found);
}

// Harvesting and filtering are separate passes, so each text is judged together with the depth and
// role recorded for it. A name that occurs in several places is logged each time but stored once.
std::set<std::string> SlackUserCollector::findDMsInWebArea(const AXElement& webArea) {
  std::vector<TextSource> sources;
  Budget budget{harvestElementBudget};
  extractAllText(webArea, 0, budget, sources);
  logger_.info("Extracted " + std::to_string(sources.size()) + " text items from sidebar");

  std::set<std::string> users;
  for (const auto& source : sources) {
    // Values were already measured while harvesting; this catches names cut out of descriptions,
    // which were added without a length test.
    if (!hasCandidateLength(source.text)) continue;  // dropped without a word
    const auto where = " at depth " + std::to_string(source.depth) + ", role: " + source.role;
    if (auto reason = rejectionReason(source)) {
      logger_.debug("✗ REJECTED: '" + escapedForLog(source.text) + "' - " + *reason + " (depth " +
                    std::to_string(source.depth) + ", role: " + source.role + ")");
      continue;
    }
    users.insert(source.text);
    logger_.info("✓ USER: '" + escapedForLog(source.text) + "' from " + (source.fromDesc ? "description" : "value") +
                 where);
  }
  logger_.info("Web area search found " + std::to_string(users.size()) + " users: " + listLiteral(users));
  return users;
}

// The first matching rule supplies the reason, so the order decides what the log says but not
// whether a text is accepted.
std::optional<std::string> SlackUserCollector::rejectionReason(const TextSource& source) {
  const std::string_view text = source.text;
  // These match anywhere in the text and by exact case: "9 AM" is rejected, "Adam" is not.
  if (containsAny(text, {":", "PM", "AM"})) return "time marker";
  if (containsAny(text, {"(", ")"})) return "parentheses";
  // This covers every dotted text, so the address and file extension tests in isLikelyUserName
  // have an effect only on the header route.
  if (contains(text, ".")) return "contains dot";
  if (startsWith(text, "#") || startsWith(text, "@")) return "starts with # or @";
  // Both ends belong to the band: 17 and 19 pass, 16 and 20 do not. The message spells the band
  // out as text, so it has to change along with the constants.
  if (source.depth < minUserDepth || source.depth > maxUserDepth) {
    return "depth " + std::to_string(source.depth) + " outside 17-19";
  }
  if (!isLikelyUserName(text)) return "failed isLikelyUserName";
  return std::nullopt;
}

// Appends candidates in tree order, a parent before its children. The budget is passed by
// reference and therefore counts elements over the whole walk, not per branch.
void SlackUserCollector::extractAllText(const AXElement& element, int depth, Budget& budget,
                                        std::vector<TextSource>& sources) {
  // Counted before the depth test, so elements that are too deep use up budget as well. Once it is
  // spent, the remaining calls return without reading an attribute.
  if (!budget.admit()) return;
  if (depth >= harvestDepthLimit) return;
  const std::string role = string(element, ax::role).value_or("Unknown");
  // Other applications' texts may hold malformed UTF-8, which the wire cannot carry.
  const auto value = string(element, ax::value);
  const auto description = string(element, ax::description);
  // A value of white space alone passes this test, is trimmed to nothing and then fails the length
  // test.
  if (value && !value->empty()) {
    auto text = platform::text::toValidUtf8(trimmed(*value));
    if (hasCandidateLength(text)) sources.push_back({std::move(text), depth, role, false});
  }
  // Independent of the value: one element can contribute two sources, told apart by the last
  // field.
  if (description) {
    if (auto name = nameFromDescription(*description)) {
      sources.push_back({platform::text::toValidUtf8(*name), depth, role, true});
    }
  }
  for (const auto& child : children(element)) extractAllText(child, depth + 1, budget, sources);
}

// ---- header strategy

std::set<std::string> SlackUserCollector::findDMsProperlyTargeted(const AXElement& root) {
  Budget budget{headerSearchElementBudget};
  std::set<std::string> users;
  findDMSection(root, 0, false, budget, users);
  return users;
}

// Returns true once the header has been seen, either before this element or inside its subtree.
// The caller hands that on to the following siblings, so later parts of the tree are read as
// entries. The budget counts the elements visited here, not those read by
// extractUsersFromDMElement, which is bounded by its own depth.
bool SlackUserCollector::findDMSection(const AXElement& element, int depth, bool foundDMHeader, Budget& budget,
                                       std::set<std::string>& users) {
  if (!budget.admit()) return false;
  if (depth > headerSearchDepth) return false;
  const auto role = string(element, ax::role);
  const auto value = string(element, ax::value);
  if (value && contains(*value, kDirectMessages)) {
    logger_.info("Found DM header at depth " + std::to_string(depth) + ", role: " + role.value_or("?"));
    // Only siblings after the header hold entries. The flag is set after the extraction test, so
    // the header itself is not read as a name; if the parent's list does not contain it, nothing
    // is collected here.
    if (auto parent = AXUtils::elementAttribute(accessibility_, element, ax::parent)) {
      bool afterHeader = false;
      for (const auto& sibling : children(*parent)) {
        if (afterHeader) extractUsersFromDMElement(sibling, users, 0);
        if (sibling == element) afterHeader = true;
      }
    }
    // The header's own children are not searched.
    return true;
  }
  // The extraction covers a subtree, and the loop below visits the same elements again; the set
  // absorbs the repeats.
  if (foundDMHeader) extractUsersFromDMElement(element, users, 0);
  bool found = foundDMHeader;
  for (const auto& child : children(element)) {
    // `found` only ever turns true, so a later child that returns false, for instance on a spent
    // budget, does not undo it.
    if (findDMSection(child, depth + 1, found, budget, users)) found = true;
  }
  return found;
}

// What removing the matches of "\s*\d+\s*$" leaves, found in one pass: a backtracking regular
// expression engine takes time quadratic in a long run of digits that is not at the end.
std::string SlackUserCollector::withoutTrailingNumber(std::string_view text) {
  using platform::text::codePointAt;
  // Stepping backwards is done by code point, while the final cut needs a byte offset, so both are
  // kept.
  struct Point {
    std::size_t offset;
    char32_t codePoint;
  };
  std::vector<Point> points;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) points.push_back({at, codePointAt(text, at, &length)});
  const auto isBlank = [&](std::size_t i) { return platform::text::isWhitespaceOrNewline(points[i].codePoint); };
  // Works back from the end over blanks, digits and blanks again. For "Carol 3 " the end moves
  // from 8 to 7, then 6, then 5, which leaves "Carol".
  std::size_t end = points.size();
  while (end > 0 && isBlank(end - 1)) --end;
  const std::size_t digitsEnd = end;
  while (end > 0 && platform::text::isDecimalDigit(points[end - 1].codePoint)) --end;
  // Without digits the text comes back whole, including blanks already stepped over: "Carol "
  // keeps its space.
  if (end == digitsEnd) return std::string(text);  // no trailing number: no match
  while (end > 0 && isBlank(end - 1)) --end;
  // At least one digit was passed, so `end` is a valid index here. "42" ends at 0 and gives an
  // empty string.
  return std::string(text.substr(0, points[end].offset));
}

// Reads value, title and description of the element and then of its descendants, down to
// entrySearchDepth inclusive.
void SlackUserCollector::extractUsersFromDMElement(const AXElement& element, std::set<std::string>& users, int depth) {
  if (depth > entrySearchDepth) return;
  for (const char* attribute : {ax::value, ax::title}) {
    const auto text = string(element, attribute);
    if (!text) continue;
    auto name = platform::text::toValidUtf8(trimmed(withoutTrailingNumber(*text)));
    // The three labels are refused even as part of a longer text, whereas the stop list compares
    // the whole text: "More Apps" fails here although it is no entry there.
    if (hasCandidateLength(name) && !containsAny(name, {"Direct Messages", "Channels", "Apps"}) &&
        isLikelyUserName(name)) {
      users.insert(std::move(name));
    }
  }
  if (const auto description = string(element, ax::description)) {
    // Names from descriptions skip hasCandidateLength, so up to 50 characters are accepted here
    // against 30 for value and title.
    if (auto name = nameFromDescription(*description); name && isLikelyUserName(*name)) {
      users.insert(platform::text::toValidUtf8(*name));
    }
  }
  for (const auto& child : children(element)) extractUsersFromDMElement(child, users, depth + 1);
}

// ---- name filter

bool SlackUserCollector::isLikelyUserName(std::string_view text) {
  // The test has its own length bounds because it is also called without hasCandidateLength before
  // it.
  const auto count = graphemeCount(text);
  if (count < 2 || count > 50) return false;
  if (startsWith(text, "http://") || startsWith(text, "https://")) return false;
  if (contains(text, ".com")) return false;
  if (lowerStopList().contains(lowercased(text))) return false;
  // A colon alone is allowed; it takes a colon together with a day-half marker, as in "10:30 am".
  if (contains(text, ":") && containsAny(text, {"AM", "PM", "am", "pm"})) return false;
  if (contains(text, "/")) {
    std::size_t pieces = 0;
    // Counts the non-empty pieces between slashes: "a/b" has two and is refused, "Ann/" has one
    // and passes. A missing slash is clamped to the text's end, and stepping to end + 1 ensures
    // that the loop finishes.
    for (std::size_t begin = 0; begin <= text.size();) {
      const auto end = std::min(text.find('/', begin), text.size());
      if (end > begin) ++pieces;
      begin = end + 1;
    }
    if (pieces > 1) return false;
  }
  if (endsWithAny(text, {"KB", "MB", "GB"})) return false;
  // Refuses version-like or decimal texts such as "3.5 beta", while "3rd Floor" passes this line.
  if (platform::text::startsWithNumeric(text) && contains(text, ".")) return false;
  if (startsWith(text, "#")) return false;
  if (endsWithAny(text, {".png", ".jpg", ".pdf", ".doc"})) return false;
  return true;
}

}  // namespace tovin
