#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Clock.hpp"

namespace tessaro {

class Speaker;

// The value of a numeric speaker id: an optional single leading "+" or "-", then one or more
// ASCII digits and nothing else, inside the signed 64-bit range ("7", "+7" and "007" are 7).
// None for anything else (a name, a UUID text, the empty text).
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// An immutable snapshot of a speaker, safe to hand to other threads.
struct SendableSpeaker {
  std::int64_t id = 0;             // the numeric form of the speaker's id
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;  // the speaker's currentEmbedding
  platform::WallTime createdAt;
  platform::WallTime updatedAt;

  SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                  platform::WallTime createdAt, platform::WallTime updatedAt);
  // Copies the speaker's fields in one consistent read. The id is the numeric value of the
  // speaker's id when it has one, otherwise a non-negative value from a hash of the text.
  explicit SendableSpeaker(const Speaker& speaker);

  // The name, or "Speaker #" and the id when the name is empty.
  std::string label() const;

  // The non-negative id made from a hash: its magnitude, with the one value whose negation
  // does not exist (the minimum) held at the maximum.
  static std::int64_t idFromHash(std::int64_t hash) noexcept;

  // Equal when id and name are equal; the hash covers the id only.
  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) { return a.id == b.id && a.name == b.name; }
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::SendableSpeaker> {
  std::size_t operator()(const tessaro::SendableSpeaker& speaker) const noexcept {
    return std::hash<std::int64_t>{}(speaker.id);
  }
};
