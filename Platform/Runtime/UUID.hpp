#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 128-bit universally unique identifier as a value: compared, ordered and hashed by its
// bytes. Its text form is the 36-character 8-4-4-4-12 grouping with upper-case hexadecimal
// digits, the form randomUUIDString() gives.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero bits).
  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random (version 4) UUID.
  static UUID random();

  // The UUID written in `text` as 8-4-4-4-12 hexadecimal digits in either case; none for
  // anything else (other lengths, braces, missing or misplaced hyphens, non-hex characters).
  static std::optional<UUID> parse(std::string_view text);

  // "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"
  std::string uuidString() const;

  const Bytes& bytes() const noexcept { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
  std::size_t operator()(const platform::UUID& uuid) const noexcept;
};
