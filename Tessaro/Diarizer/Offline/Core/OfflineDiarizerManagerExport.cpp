// The embeddings export: one compact JSON array, one object per embedding in the extractor's
// order, for the host's own inspection; nothing in the system reads it back.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/WritableFile.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

namespace tessaro {

namespace {

// The shortest text that reads back as the same value of the value's own type, so a 32-bit
// embedding value prints as the float it is, not as its double expansion. JSON has no
// representation for NaN and infinities: they are written as null. Such embeddings are already
// left out of clustering; failing the export (and with it the whole diarization) over them
// would lose a result the host can use.
template <typename Number>
void appendNumber(std::string& text, Number value) {
  if (!std::isfinite(value)) {
    text += "null";
    return;
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  text.append(buffer, written.ptr);
}

template <typename Number>
void appendArray(std::string& text, const std::vector<Number>& values) {
  text += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    appendNumber(text, values[i]);
  }
  text += ']';
}

void appendInteger(std::string& text, const char* key, std::int64_t value) {
  text += '"';
  text += key;
  text += "\":";
  text += std::to_string(value);
  text += ',';
}

}  // namespace

std::string OfflineDiarizerManager::encodeEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                     const std::vector<std::int64_t>& assignments) {
  std::string text = "[";
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const TimedEmbedding& embedding = embeddings[i];
    if (i > 0) text += ',';
    text += '{';
    appendInteger(text, "chunkIndex", embedding.chunkIndex);
    appendInteger(text, "speakerIndex", embedding.speakerIndex);
    appendInteger(text, "startFrame", embedding.startFrame);
    appendInteger(text, "endFrame", embedding.endFrame);
    text += "\"startTime\":";
    appendNumber(text, embedding.startTime);
    text += ",\"endTime\":";
    appendNumber(text, embedding.endTime);
    text += ",\"embedding256\":";
    appendArray(text, embedding.embedding256);
    text += ",\"rho128\":";
    appendArray(text, embedding.rho128);
    text += ",\"cluster\":";
    text += std::to_string(i < assignments.size() ? assignments[i] : -1);
    text += '}';
  }
  return text + "]";
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::string& path) const {
  const std::string contents = encodeEmbeddings(embeddings, assignments);
  const std::filesystem::path target = std::filesystem::absolute(path);
  // Written under a temporary name beside the target and renamed over it, so that a failure
  // never leaves a half-written export behind.
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  const std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + platform::randomUUIDString() + ".tmp");
  PLATFORM_FALSE_WARNING_END
  try {
    if (!platform::createEmptyFile(temporary)) {
      throw std::filesystem::filesystem_error("cannot create the export file", temporary,
                                              std::error_code(errno, std::generic_category()));
    }
    platform::WritableFile file(temporary);
    file.write(contents.data(), contents.size());
    file.close();
    std::filesystem::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace tessaro
