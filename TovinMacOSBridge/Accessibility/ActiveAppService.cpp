/*
 * Names the front application and, for a listed browser, adds the host of its current page.
 * getActiveAppInfo calls getBrowserUrl, which runs the Accessibility search on a pool worker while
 * the caller waits on a shared slot for either the result or a clock timer. The worker finds the
 * web area, reads its URL (Edge can fall back to the description text) and passes the address to
 * the static parsers, which touch no service state.
 */
#include "TovinMacOSBridge/Accessibility/ActiveAppService.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Platform/Text/Regex.hpp"
#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"
#include "TovinMacOSBridge/Accessibility/WebAreaFinder.hpp"
#include "TovinMacOSBridge/EscapedForLog.hpp"

namespace tovin {
namespace {

namespace ax = platform::desktop::ax;
using platform::desktop::AXURL;

constexpr const char* edgeBundleId = "com.microsoft.edgemac";
constexpr int edgeSearchDepth = 15;
constexpr int browserSearchDepth = 10;
// With two workers, one lookup that has outlived its time limit still leaves a worker for the
// next.
constexpr std::size_t lookupWorkers = 2;

// The result slot of one page-host lookup, shared by the waiting caller and the lookup.
struct LookupSlot {
  // Guards the three fields below, which the worker, the timer callback and the waiting caller
  // share.
  std::mutex mutex;
  std::condition_variable changed;
  // Set together with `host` under the lock, so true means the answer is final, even when `host`
  // is empty.
  bool finished = false;
  bool timedOut = false;
  std::optional<std::string> host;
};

// The cast is needed because std::isalnum is undefined for negative char values, which bytes of
// UTF-8 text can be.
bool isSchemeCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Characters a web address may hold as written (RFC 3986 unreserved, reserved and '%'), plus
// bytes of UTF-8 text, which address bars show unescaped.
bool isAddressCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80 || std::isalnum(byte)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

// Compared exactly, case included. Edge has to be listed here as well, or its special handling in
// getActiveWebpageURL would not be reached from getActiveAppInfo.
const std::vector<std::string> ActiveAppService::browserIdentifiers = {
    "com.apple.Safari", "com.google.Chrome", "org.mozilla.firefox", "com.microsoft.edgemac",
    "company.thebrowser.Browser", "com.brave.Browser", "ai.perplexity.comet",
};

ActiveAppService::ActiveAppService(platform::desktop::Workspace& workspace,
                                   platform::desktop::Accessibility& accessibility, platform::Clock& clock,
                                   TovinLogger& logger)
    : workspace_(workspace), accessibility_(accessibility), clock_(clock), logger_(logger),
      lookups_(lookupWorkers, "browser-url") {}

ActiveAppService::~ActiveAppService() = default;

ActiveAppInfo ActiveAppService::getActiveAppInfo() {
  const auto front = workspace_.frontmostApplication();
  if (!front) return {};
  ActiveAppInfo info{front->localizedName, front->bundleIdentifier};
  if (!isWebBrowser(info.bundleId)) return info;
  if (const auto host = getBrowserUrl(info.bundleId, front->processIdentifier)) {
    logger_.info("[BrowserURL] Success", "browser: " + escapedForLog(info.name), "url: " + escapedForLog(*host));
    // Appended after the log line, which therefore shows the bare name. "Safari" with host "site"
    // becomes "Safari: site".
    info.name += ": " + *host;
  } else {
    logger_.info("[BrowserURL] Failed", "browser: " + escapedForLog(info.name));
  }
  return info;
}

// An absent id means whichever application is in front at this moment; if that has no id either,
// the empty string matches no entry.
bool ActiveAppService::isWebBrowser(const std::optional<std::string>& bundleIdentifier) {
  std::string identifier;
  if (bundleIdentifier) {
    identifier = *bundleIdentifier;
  } else if (const auto front = workspace_.frontmostApplication()) {
    identifier = front->bundleIdentifier.value_or("");
  }
  return std::find(browserIdentifiers.begin(), browserIdentifiers.end(), identifier) != browserIdentifiers.end();
}

std::optional<std::string> ActiveAppService::getBrowserUrl(const std::optional<std::string>& bundleId, int processId) {
  // Shared ownership, because after a timeout the worker may still write to the slot when this
  // call has long returned.
  auto slot = std::make_shared<LookupSlot>();
  lookups_.submit([this, slot, bundleId, processId] {
    auto host = getActiveWebpageURL(bundleId, processId);
    {
      std::lock_guard lock(slot->mutex);
      slot->host = std::move(host);
      slot->finished = true;
    }
    slot->changed.notify_all();
  });
  // The limit comes from a timer on `clock_` rather than from wait_for, so the clock given to the
  // constructor decides when it expires.
  const auto deadline = clock_.now() + std::chrono::milliseconds(urlLookupTimeoutMs);
  const auto timer = clock_.armTimer(deadline, [slot] {
    {
      std::lock_guard lock(slot->mutex);
      slot->timedOut = true;
    }
    slot->changed.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // The predicate covers a result that arrived before the wait began, as well as spurious
  // wake-ups.
  slot->changed.wait(lock, [&] { return slot->finished || slot->timedOut; });
  // If both flags are set, the finished lookup wins and its host is used. Both values are copied
  // under the lock, since a late worker can still change them.
  const bool finished = slot->finished;
  auto host = slot->host;
  // Released before the cancel, so a timer callback running right now can take the mutex and
  // finish.
  lock.unlock();
  clock_.cancelTimer(timer);
  if (!finished) {
    // The lookup goes on and its result is dropped.
    logger_.warning("[BrowserURL] Timeout", "browser: " + escapedForLog(bundleId.value_or("unknown")),
                    "timeout: " + std::to_string(urlLookupTimeoutMs) + "ms");
    return std::nullopt;
  }
  return host;
}

std::optional<std::string> ActiveAppService::getActiveWebpageURL(const std::optional<std::string>& bundleId,
                                                                 int processId) {
  const auto identifier = bundleId.value_or("");
  const bool isEdge = identifier == edgeBundleId;
  const auto application = accessibility_.applicationElement(processId);
  // The search starts at depth 0 and goes deeper for Edge (15) than for the other browsers (10).
  const auto webArea =
      WebAreaFinder::findWebArea(accessibility_, application, 0, isEdge ? edgeSearchDepth : browserSearchDepth);
  if (!webArea) return std::nullopt;
  // A URL or string value settles the answer even when no host can be parsed from it; the Edge
  // fallback serves an absent value or one of another kind.
  if (const auto url = AXUtils::getAttributeValue(accessibility_, *webArea, ax::url)) {
    if (const auto* address = url->get<AXURL>()) return extractHostFromURL(address->absoluteString);
    if (const auto* text = url->get<std::string>()) return extractHostFromURL(*text);
  }
  return isEdge ? extractURLForEdge(*webArea) : std::nullopt;
}

std::optional<std::string> ActiveAppService::extractURLForEdge(const platform::desktop::AXElement& webArea) {
  const auto description = AXUtils::stringAttribute(accessibility_, webArea, ax::description);
  if (!description) return std::nullopt;
  const auto address = extractURLFromString(*description);
  return address ? extractHostFromURL(*address) : std::nullopt;
}

std::optional<std::string> ActiveAppService::extractURLFromString(const std::string& text) {
  // Built once, on the first call. A match runs up to white space, an angle bracket or a quote.
  static const platform::text::Regex address(R"(https?://[^\s<>"']+)");
  const auto match = address.firstMatch(text);
  if (!match) return std::nullopt;
  return match->text;
}

std::optional<std::string> ActiveAppService::extractHostFromURL(const std::string& address) {
  if (address.empty() || !std::all_of(address.begin(), address.end(), isAddressCharacter)) return std::nullopt;
  // scheme ":" "//" authority, where authority = [userinfo "@"] host [":" port]
  const auto colon = address.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(address[0])) ||
      !std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeCharacter)) {
    return std::nullopt;
  }
  // An address that ends right after the colon is no problem: compare sees fewer than two
  // characters and reports a difference.
  if (address.compare(colon + 1, 2, "//") != 0) return std::nullopt;
  const auto authorityStart = colon + 3;
  const auto authorityEnd = address.find_first_of("/?#", authorityStart);
  auto authority = address.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                      : authorityEnd - authorityStart);
  // Searching from the right removes everything up to the last '@', so "a@b@site" leaves "site".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    // Brackets enclose an IPv6 address, whose colons must not be taken for the port separator.
    // "[::1]:80" closes at index 4, giving host "::1" and port "80".
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    // Splitting at the first colon puts any further colon into the port, where the digit test
    // refuses it.
    const auto portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string::npos) port = authority.substr(portColon + 1);
  }
  // An empty port passes, so "site:" is accepted like "site".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

}  // namespace tovin
