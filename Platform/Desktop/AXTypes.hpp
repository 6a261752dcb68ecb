#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::desktop {

// Result codes of the Accessibility interface; the values are those the macOS interface reports,
// so logs read the same on both systems.
enum class AXError : std::int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,
  invalidUIElementObserver = -25203,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  actionUnsupported = -25206,
  notificationUnsupported = -25207,
  notImplemented = -25208,
  notificationAlreadyRegistered = -25209,
  notificationNotRegistered = -25210,
  apiDisabled = -25211,
  noValue = -25212,
  parameterizedAttributeUnsupported = -25213,
  notEnoughPrecision = -25214,
};

const char* toString(AXError error);

// The implementation-side identity of an element; each Accessibility implementation derives its
// own node type from it.
class AXElementNode {
 public:
  virtual ~AXElementNode() = default;
};

// A reference to a user-interface element of some application. Cheap to copy; two references
// are equal when they name the same element. A default-constructed element names nothing.
class AXElement {
 public:
  AXElement() = default;
  explicit AXElement(std::shared_ptr<AXElementNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  const std::shared_ptr<AXElementNode>& node() const { return node_; }
  bool operator==(const AXElement& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<AXElementNode> node_;
};

// A range of an element's text, in UTF-16 code units of that text.
struct AXRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const AXRange&) const = default;
};

struct AXPoint {
  double x = 0;
  double y = 0;
  bool operator==(const AXPoint&) const = default;
};

// A web address value, as elements report it in "AXURL".
struct AXURL {
  std::string absoluteString;
  bool operator==(const AXURL&) const = default;
};

struct AXSize {
  double width = 0;
  double height = 0;
  bool operator==(const AXSize&) const = default;
};

// An attribute value: nothing, a Boolean, a number, a string, an element, a range, a point, a
// size, a web address, or a list of values.
struct AXValue {
  using List = std::vector<AXValue>;
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, AXElement, AXRange, AXPoint, AXSize, AXURL,
                   List>;

  AXValue() = default;
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AXValue> && std::is_constructible_v<Storage, T &&>)
  AXValue(T&& value) : storage(std::forward<T>(value)) {}
  AXValue(int number) : storage(std::int64_t{number}) {}
  AXValue(const char* text) : storage(std::string(text)) {}

  template <typename T>
  bool is() const { return std::holds_alternative<T>(storage); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&storage); }
  bool isEmpty() const { return is<std::monostate>(); }

  bool operator==(const AXValue&) const = default;

  Storage storage;
};

// The outcome of one Accessibility call: an error code, and the value when it is success.
template <typename T>
struct AXResult {
  AXError error = AXError::success;
  T value{};

  bool ok() const { return error == AXError::success; }
  static AXResult failure(AXError code) { return AXResult{code, T{}}; }
};

// Attribute names the bridge reads; the same strings as on macOS.
namespace ax {
inline constexpr const char* focusedWindow = "AXFocusedWindow";
inline constexpr const char* windows = "AXWindows";
inline constexpr const char* fullScreen = "AXFullScreen";
inline constexpr const char* role = "AXRole";
inline constexpr const char* title = "AXTitle";
inline constexpr const char* children = "AXChildren";
inline constexpr const char* parent = "AXParent";
inline constexpr const char* focusedUIElement = "AXFocusedUIElement";
// Of the system-wide element: the application that holds the keyboard focus.
inline constexpr const char* focusedApplication = "AXFocusedApplication";
inline constexpr const char* value = "AXValue";
inline constexpr const char* selectedText = "AXSelectedText";
inline constexpr const char* selectedTextRange = "AXSelectedTextRange";
inline constexpr const char* selectedTextRanges = "AXSelectedTextRanges";
inline constexpr const char* numberOfCharacters = "AXNumberOfCharacters";
inline constexpr const char* roleDescription = "AXRoleDescription";
inline constexpr const char* description = "AXDescription";
inline constexpr const char* url = "AXURL";
inline constexpr const char* manualAccessibility = "AXManualAccessibility";
// Parameterised: the text of a range (an AXRange parameter, UTF-16 units) as a string.
inline constexpr const char* stringForRange = "AXStringForRange";
}  // namespace ax

}  // namespace platform::desktop
