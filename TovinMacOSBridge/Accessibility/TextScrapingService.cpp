/*
 * Reads the text around the caret or selection of the focused element through accessibility.
 * getText first has accessibility switched on for the front application on the main loop, then
 * does its reads on the calling thread: it looks outward from the focused element for one that
 * exposes text, reads a window around its selection or the whole text when there is none, and
 * passes the result through per-application normalisation. A returned selection refers to the
 * returned text, not to the full document, and {-1, -1} stands for an unknown one. Missing
 * attributes lead to the next fallback and finally to empty text.
 */
#include "TovinMacOSBridge/Accessibility/TextScrapingService.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Unicode.hpp"
#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"

namespace tovin {
namespace {

namespace ax = platform::desktop::ax;
using platform::desktop::AXRange;
using platform::desktop::AXValue;

// Positions come from other applications; keep their arithmetic from overflowing.
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
  // Addition can overflow only when both operands have the same sign, so the sign of `b` tells
  // which limit was crossed: the maximum plus 1 stays at the maximum.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Accepts a count delivered as an integer or as a real; 3.7 becomes 3, and other types give
// nothing.
std::optional<std::int64_t> numberOf(const AXValue& value) {
  if (const auto* integer = value.get<std::int64_t>()) return *integer;
  if (const auto* real = value.get<double>()) {
    // Converting a double outside the integer range is undefined behaviour, so the bounds stay
    // just inside it. The negated form also turns away NaN, for which both comparisons are false.
    if (!(*real >= -9.2e18 && *real <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

}  // namespace

TextScrapingService::TextScrapingService(platform::desktop::Workspace& workspace,
                                         platform::desktop::Accessibility& accessibility,
                                         platform::MainLoop& mainLoop, TovinLogger& logger)
    : workspace_(workspace), accessibility_(accessibility), mainLoop_(mainLoop), logger_(logger) {}

TextScrapingService::~TextScrapingService() = default;

ScrapedText TextScrapingService::getText(const std::optional<std::string>& bundleId,
                                         const std::optional<std::string>& appName, std::stop_token stop) {
  // Runs before the focus is read, so that the reads below come after the attempt to enable
  // accessibility.
  ensureFrontmostAppEnabled(stop);
  ScrapedText result;
  const auto focused = axFocusedUIElement();
  if (!focused) return result;
  const auto element = locateEditableTextElement(*focused, textElementSearchDepth);
  // Focus exists but nothing near it exposes text: the caller still gets a description of the
  // focused element, with empty text.
  if (!element) {
    result.focusedElementDescription = describe(*focused);
    return result;
  }
  // A bare caret is a range of length 0 and takes this path too; only a missing range leads to the
  // whole text below.
  if (const auto selection = axPrimarySelectedRange(*element)) return readSelection(*element, *selection, bundleId, appName);

  // No selection: the whole text, uncut whatever its length.
  auto [content, range] = applyAppSpecificNormalization(axBestEffortFullString(*element), {-1, -1}, bundleId, appName);
  return {std::move(content), range, describe(*element)};
}

// Prefers to fetch just the window it needs. If the element reports no positive character count or
// refuses the ranged read, it fetches the full value and cuts that locally.
ScrapedText TextScrapingService::readSelection(const AXElement& element, AXRange selection,
                                               const std::optional<std::string>& bundleId,
                                               const std::optional<std::string>& appName) {
  auto [location, length] = selection;
  if (const auto total = axNumberOfCharacters(element); total && *total > 0) {
    // The location is clamped first because the room left for the length depends on it: with a
    // total of 100, {90, 20} becomes {90, 10}.
    location = std::max<std::int64_t>(0, std::min(*total, location));
    length = std::max<std::int64_t>(0, std::min(*total - location, length));
    const auto window = windowAroundSelection(*total, {location, length}, maxTextLength);
    if (auto text = axString(element, window)) {
      // Changes from location and length to start and end, counted from the window: a selection
      // {500, 20} in a window that starts at 400 becomes {100, 120}.
      const SelectionRange relative{location - window.location, location + length - window.location};
      auto [content, range] = applyAppSpecificNormalization(*text, relative, bundleId, appName);
      return {std::move(content), range, describe(element)};
    }
  }
  const auto value = axValueString(element);
  if (!value) return {"", {-1, -1}, describe(element)};
  // The positions may be unclamped here, when no count was available, hence the overflow-proof
  // sum; truncateIfNeeded copes with ends beyond the text.
  const auto [cut, cutRange] = truncateIfNeeded(*value, {location, addClamped(location, length)});
  auto [content, range] = applyAppSpecificNormalization(cut, cutRange, bundleId, appName);
  return {std::move(content), range, describe(element)};
}

// Blocks until the callback has run or the wait is broken off by an exception. Both exceptions
// handled here are swallowed, so a failed wait does not prevent the reading that follows.
void TextScrapingService::ensureFrontmostAppEnabled(std::stop_token stop) {
  try {
    mainLoop_.sync(stop, [this] {
      // The enabler is created on first use and kept for later calls. Creating and using it inside
      // the callback confines it to the main loop, so it needs no lock.
      if (!enabler_) enabler_ = std::make_unique<AXEnabler>(workspace_, accessibility_, mainLoop_, logger_);
      enabler_->ensureAccessibilityEnabledForFrontmostApp();
    });
  } catch (const platform::LoopStopped&) {
    // Shutting down: read without switching Electron accessibility on.
  } catch (const platform::CancellationError&) {
    // The gathering is being cancelled (its owner goes): the same.
  }
}

// Asks the system-wide element, so the focused application need not be known beforehand.
std::optional<TextScrapingService::AXElement> TextScrapingService::axFocusedUIElement() {
  return AXUtils::elementAttribute(accessibility_, accessibility_.systemWideElement(), ax::focusedUIElement);
}

// Tests whether the element exposes text, not whether it can be edited: any one of the four names
// is enough. An element that passes may still give no text when it is read.
bool TextScrapingService::isUsable(const AXElement& element) {
  // One attribute-name list per element; no value is read for the test.
  const auto names = accessibility_.copyAttributeNames(element);
  if (!names.ok()) return false;
  for (const char* wanted : {ax::selectedTextRanges, ax::selectedTextRange, ax::numberOfCharacters, ax::value}) {
    if (std::find(names.value.begin(), names.value.end(), wanted) != names.value.end()) return true;
  }
  return false;
}

// Breadth-first search that treats children and parent alike as neighbours, so `maxDepth` counts
// steps away from the start in either direction.
std::optional<TextScrapingService::AXElement> TextScrapingService::locateEditableTextElement(const AXElement& start,
                                                                                              int maxDepth) {
  if (isUsable(start)) return start;
  std::deque<std::pair<AXElement, int>> queue{{start, 0}};
  // Parent links lead straight back to elements already expanded; without this set, the search
  // would go over them again and again. Elements count as the same when they share a node address.
  std::set<const void*> visited;
  while (!queue.empty()) {
    // Taken out before the pop, which destroys the queue's entry.
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    // Limits expansion, not testing: with a `maxDepth` of 2, elements two steps away are still
    // tested below when they are discovered, but their neighbours are not looked at.
    if (depth >= maxDepth || !visited.insert(element.node().get()).second) continue;
    for (const auto& child : AXUtils::elementListAttribute(accessibility_, element, ax::children).value_or(std::vector<AXElement>{})) {
      // Testing on discovery rather than on removal from the queue returns a near element without
      // expanding others first. Among one element's neighbours, children win over the parent.
      if (isUsable(child)) return child;
      queue.emplace_back(child, depth + 1);
    }
    if (const auto parent = AXUtils::elementAttribute(accessibility_, element, ax::parent)) {
      if (isUsable(*parent)) return *parent;
      queue.emplace_back(*parent, depth + 1);
    }
  }
  return std::nullopt;
}

// With several ranges, the first empty one (a caret) wins at once, otherwise the last one: {5, 3},
// {20, 0}, {30, 4} gives {20, 0}, and without the middle entry {30, 4}. List items of another type
// are skipped.
std::optional<TextScrapingService::AXRange> TextScrapingService::axPrimarySelectedRange(const AXElement& element) {
  const auto ranges = AXUtils::getAttributeValue(accessibility_, element, ax::selectedTextRanges);
  if (ranges && ranges->is<AXValue::List>()) {
    std::optional<AXRange> last;
    for (const auto& item : *ranges->get<AXValue::List>()) {
      const auto* range = item.get<AXRange>();
      if (!range) continue;
      if (range->length == 0) return *range;
      last = *range;
    }
    // An empty list means no selection; the single-range attribute is not consulted then.
    return last;
  }
  // Reached when the plural attribute is absent or holds no list.
  const auto range = AXUtils::getAttributeValue(accessibility_, element, ax::selectedTextRange);
  if (range && range->is<AXRange>()) return *range->get<AXRange>();
  return std::nullopt;
}

std::optional<std::int64_t> TextScrapingService::axNumberOfCharacters(const AXElement& element) {
  const auto value = AXUtils::getAttributeValue(accessibility_, element, ax::numberOfCharacters);
  return value ? numberOf(*value) : std::nullopt;
}

// A failed call and a result of another type both give nothing, which lets the callers fall back
// to the element's value.
std::optional<std::string> TextScrapingService::axString(const AXElement& element, AXRange range) {
  auto result = accessibility_.copyParameterizedAttributeValue(element, ax::stringForRange, range);
  if (!result.ok() || !result.value.is<std::string>()) return std::nullopt;
  return std::move(*result.value.get<std::string>());
}

std::optional<std::string> TextScrapingService::axValueString(const AXElement& element) {
  return AXUtils::stringAttribute(accessibility_, element, ax::value);
}

// Tries the ranged read over the full count, then the plain value, then settles for empty text. A
// count of 0 goes to the value as well.
std::string TextScrapingService::axBestEffortFullString(const AXElement& element) {
  if (const auto total = axNumberOfCharacters(element); total && *total > 0) {
    if (auto text = axString(element, {0, *total})) return std::move(*text);
  }
  return axValueString(element).value_or("");
}

// Centres a window of at most `maxLen` on the selection. With a total of 1000 and a `maxLen` of
// 100, {500, 20} has its middle at 510 and gives {460, 100}.
TextScrapingService::AXRange TextScrapingService::windowAroundSelection(std::int64_t total, AXRange selection,
                                                                        std::int64_t maxLen) {
  if (maxLen >= total) return {0, total};
  const auto [location, length] = selection;
  const auto selectionEnd = addClamped(location, length);
  auto start = std::max<std::int64_t>(0, addClamped(location, length / 2) - maxLen / 2);
  auto end = std::min(addClamped(start, maxLen), total);
  // Centring on a selection longer than the window would start inside it; this moves the start
  // back to the selection's beginning.
  if (start > location) {
    start = std::max<std::int64_t>(0, location);
    end = std::min(addClamped(start, maxLen), total);
  }
  // If the selection still reaches past the window, its end takes priority. With the same total
  // and limit, {500, 300} is first moved to 500 and then here to {700, 100}.
  if (end < selectionEnd) {
    end = std::min(selectionEnd, total);
    start = std::max<std::int64_t>(0, end - maxLen);
  }
  return {start, end - start};
}

// Cuts a full value around the selection, counting in characters as the reader sees them, so the
// cut does not split a combined character.
std::pair<std::string, SelectionRange> TextScrapingService::truncateIfNeeded(const std::string& content,
                                                                             SelectionRange selection) {
  constexpr std::int64_t limit = maxTextLength;
  constexpr std::int64_t half = maxTextLength / 2;
  const auto [start, end] = selection;
  const platform::text::Graphemes text(content);
  const auto count = static_cast<std::int64_t>(text.size());
  // A negative position means that there is no known place to cut around, so such a text is
  // returned whole even above the limit.
  if (count <= limit || start < 0 || end < 0) return {content, selection};

  // Keeping the centre at least half a window from the beginning prevents a negative `low`. If the
  // limit were 100, a selection from 10 to 20 would have its centre raised from 15 to 50 and keep
  // 0 to 100.
  const auto centre = std::max(addClamped(start, end) / 2, half);
  auto low = centre - half;
  std::int64_t high = 0;
  // The selection is longer than the window, so its beginning is kept; windowAroundSelection keeps
  // the end in that case.
  if (low > start) {
    low = start;
    high = std::min(addClamped(start, limit), count);
  } else {
    high = std::min(centre + half, count);
    // Mainly the case of a selection end beyond the text. With a limit of 100, 300 characters and
    // a selection from 280 to 320, the window moves back to 200 to 300.
    if (high < end) {
      high = std::min(count, end);
      low = std::max<std::int64_t>(0, high - limit);
    }
  }
  // Accessibility positions are not characters and may exceed the count: stay inside the text.
  high = std::clamp<std::int64_t>(high, 0, count);
  // Uses the already clamped `high` as its upper bound, so the slice is never reversed; a `low` of
  // 1000 with a `high` of 300 becomes 300 and the cut is empty.
  low = std::clamp<std::int64_t>(low, 0, high);
  const auto cut = text.slice(static_cast<std::size_t>(low), static_cast<std::size_t>(high));
  const auto cutLength = high - low;
  // Moves the selection to the cut's own coordinates and keeps it inside: 280 to 320 in a cut from
  // 200 to 300 becomes 80 to 100.
  return {cut, {std::max<std::int64_t>(0, std::min(cutLength, start - low)),
                std::max<std::int64_t>(0, std::min(cutLength, end - low))}};
}

// The first matching application decides and at most one normalisation is applied. The normaliser
// may change the text, so its range has to be returned along with its content.
std::pair<std::string, SelectionRange> TextScrapingService::applyAppSpecificNormalization(
    const std::string& content, SelectionRange selectionRange, const std::optional<std::string>& bundleId,
    const std::optional<std::string>& appName) {
  if (AppSpecificTextProcessing::isNotionApp(bundleId, appName)) {
    auto normalized = AppSpecificTextProcessing::normalizeNotionTextForCursor(content, selectionRange);
    return {std::move(normalized.result.content), normalized.result.range};
  }
  if (AppSpecificTextProcessing::isChatGPTOnChrome(bundleId, appName)) {
    auto normalized = AppSpecificTextProcessing::normalizeChatGPTTextForCursor(content, selectionRange);
    return {std::move(normalized.content), normalized.selectionRange};
  }
  if (AppSpecificTextProcessing::isGeminiApp(bundleId, appName)) {
    const platform::text::Graphemes text(content);
    const auto start = selectionRange.start;
    // An unknown start of -1 or one past the last character gives an empty prefix instead of an
    // out-of-range request.
    const auto before = start >= 0 && start <= static_cast<std::int64_t>(text.size())
                            ? text.prefix(static_cast<std::size_t>(start))
                            : std::string();
    auto normalized = AppSpecificTextProcessing::processGeminiText(content, selectionRange, before);
    return {std::move(normalized.content), normalized.selectionRange};
  }
  return {content, selectionRange};
}

// Joins the non-blank parts with " | " in the fixed order role, role description, description.
// Blank parts are skipped before the separator is added, so none is left dangling; with no parts
// at all, the result is absent rather than empty.
std::optional<std::string> TextScrapingService::describe(const AXElement& element) {
  std::string description;
  for (const char* name : {ax::role, ax::roleDescription, ax::description}) {
    const auto part = platform::text::trimmed(AXUtils::stringAttribute(accessibility_, element, name).value_or(""));
    if (part.empty()) continue;
    if (!description.empty()) description += " | ";
    description += part;
  }
  if (description.empty()) return std::nullopt;
  return description;
}

}  // namespace tovin
