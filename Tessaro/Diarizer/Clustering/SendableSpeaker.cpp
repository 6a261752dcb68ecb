/*
 * Turns a live speaker record into a detached value that carries a 64-bit id. The record's fields
 * are copied in one locked read, then the text id is parsed as a number or, failing that, hashed.
 * The parser is also the store's test for which ids take up a number.
 */
#include "Tessaro/Diarizer/Clustering/SendableSpeaker.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "Tessaro/Diarizer/Clustering/Speaker.hpp"

namespace tessaro {

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
  std::string_view digits = id;
  bool negative = false;
  // The sign is cut off only for the digit check; "-7" is still parsed whole, while "+7" is parsed
  // as "7".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char character : digits) {
    if (character < '0' || character > '9') return std::nullopt;
  }
  // from_chars takes the sign itself (so "-9223372036854775808" fits), but not a "+".
  const std::string_view number = negative ? id : digits;
  std::int64_t value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still overflow: "9223372036854775808" is one past the maximum and gives no
  // value.
  if (result.ec != std::errc() || result.ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 platform::WallTime createdAt, platform::WallTime updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker) {
  auto fields = speaker.fields();
  const auto numeric = numericSpeakerId(speaker.id());
  id = numeric ? *numeric : idFromHash(static_cast<std::int64_t>(std::hash<std::string>{}(speaker.id())));
  name = std::move(fields.name);
  duration = fields.duration;
  mainEmbedding = std::move(fields.currentEmbedding);
  createdAt = fields.createdAt;
  updatedAt = fields.updatedAt;
}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

std::int64_t SendableSpeaker::idFromHash(std::int64_t hash) noexcept {
  // Negating the minimum would overflow, which is undefined for signed integers.
  if (hash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return hash < 0 ? -hash : hash;
}

}  // namespace tessaro
