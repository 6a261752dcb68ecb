#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tessaro/ASR/TDT/TdtConfig.hpp"

// The value types every caller of the recognition engine sees. Plain values: copies own their
// strings and lists; nothing here validates its members.
namespace tessaro {

struct ASRConfig {
  std::int64_t sampleRate = 16000;           // Hz of the audio the engine works on
  TdtConfig tdtConfig = TdtConfig::default_();
  bool streamingEnabled = true;              // lets the file path choose the disk-backed long-audio path
  std::int64_t streamingThreshold = 480000;  // samples (30 s) above which a file goes that way

  // Built once on first use (thread-safe static); read-only.
  static const ASRConfig& default_();  // `default` is a keyword
  bool operator==(const ASRConfig&) const = default;
};

struct TokenTiming {
  std::string token;
  std::int64_t tokenId = 0;
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;
  float confidence = 0;
  bool operator==(const TokenTiming&) const = default;
};

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization{};

  // Eight lines ("Performance Metrics:" ...), joined by line feeds, no final line feed.
  std::string summary() const;
  bool operator==(const ASRPerformanceMetrics&) const = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;        // seconds of recognised audio
  double processingTime = 0;  // wall-clock seconds
  std::optional<std::vector<TokenTiming>> tokenTimings{};
  std::optional<ASRPerformanceMetrics> performanceMetrics{};
  std::optional<std::vector<std::string>> ctcDetectedTerms{};
  std::optional<std::vector<std::string>> ctcAppliedTerms{};

  // duration / processingTime in 32-bit floats; not guarded (0 time gives infinity or NaN).
  float rtfx() const;
  // A copy with the text and term lists replaced; timings keep describing the recognised tokens.
  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;
  bool operator==(const ASRResult&) const = default;
};

// The stream a recognition belongs to; the manager keeps one decoder state per source.
enum class AudioSource { microphone, system };

// JSON forms: keys in declaration order (with ordered_json; plain json sorts its keys), absent
// optionals left out (never null); reading requires the plain keys and fails with the JSON
// library's own error.
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing);
void to_json(nlohmann::json& json, const TokenTiming& timing);
void from_json(const nlohmann::json& json, TokenTiming& timing);
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics);
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);
void to_json(nlohmann::ordered_json& json, const ASRResult& result);
void to_json(nlohmann::json& json, const ASRResult& result);
void from_json(const nlohmann::json& json, ASRResult& result);

}  // namespace tessaro
