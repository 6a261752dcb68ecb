/*
 * Converts recognition results, token timings and performance metrics to and from JSON, and
 * renders the metrics as text. One encode template per type serves both nlohmann JSON flavours
 * through the to_json overloads at the end, which the library finds by argument-dependent lookup,
 * also for nested values. On reading, a missing required field throws, while an optional one may
 * be absent or null. The keys are spelled out separately in encode and from_json, so a renamed key
 * must change in both.
 */
#include "Tessaro/ASR/ASRTypes.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tessaro {

namespace {

// The pattern must consume exactly one double. snprintf cuts longer output to 63 characters plus
// the terminator, so an extreme value is shortened and does not overrun the buffer.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Reads `key` when present and not null.
template <typename T>
std::optional<T> optionalField(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  // Absent and null are treated alike, but a present value of an incompatible type still throws
  // from get.
  if (found == json.end() || found->is_null()) return std::nullopt;
  return found->get<T>();
}

// An empty optional writes no key at all, not a null; optionalField reads the missing key back as
// an empty optional.
template <typename Json, typename T>
void putOptional(Json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

}  // namespace

const ASRConfig& ASRConfig::default_() {
  // Initialised once on first use, which C++ makes thread-safe, and alive until program exit, so
  // callers may keep the reference.
  static const ASRConfig config{};
  return config;
}

// Times are shown to three decimals, so 0.1234 prints as 0.123s. GPU utilization is printed
// unscaled: a stored 50 appears as 50.0%, a stored 0.5 as 0.5%.
std::string ASRPerformanceMetrics::summary() const {
  return "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime) + "s\n- Encoder: " +
         format("%.3f", encoderTime) + "s\n- Decoder: " + format("%.3f", decoderTime) + "s\n- Total: " +
         format("%.3f", totalProcessingTime) + "s\n- RTFx: " + format("%.1f", rtfx) + "x real-time\n- Peak Memory: " +
         format("%.1f", peakMemoryMB) + " MB\n- GPU Utilization: " +
         (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

// A duration of 60 with a processingTime of 2 gives 30. This is floating-point division, so a
// positive duration over a zero processingTime gives infinity.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

// Works on a copy, so the original result stays as it was. Only the text and the two term lists
// change; confidence and token timings are carried over from the original. An empty optional
// passed for a term list clears the earlier list.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

template <typename Json>
void encode(Json& json, const TokenTiming& timing) {
  // Starts from an empty object, so nothing the target held before survives. With ordered_json the
  // assignments below fix the order of the output keys; plain json sorts them by name.
  json = Json::object();
  json["token"] = timing.token;
  json["tokenId"] = timing.tokenId;
  json["startTime"] = timing.startTime;
  json["endTime"] = timing.endTime;
  json["confidence"] = timing.confidence;
}

void from_json(const nlohmann::json& json, TokenTiming& timing) {
  // at() throws when the key is missing, and fields assigned before the throw keep their new
  // values, so the target should be discarded after a failure.
  timing.token = json.at("token").get<std::string>();
  timing.tokenId = json.at("tokenId").get<std::int64_t>();
  timing.startTime = json.at("startTime").get<double>();
  timing.endTime = json.at("endTime").get<double>();
  timing.confidence = json.at("confidence").get<float>();
}

template <typename Json>
void encode(Json& json, const ASRPerformanceMetrics& metrics) {
  json = Json::object();
  json["preprocessorTime"] = metrics.preprocessorTime;
  json["encoderTime"] = metrics.encoderTime;
  json["decoderTime"] = metrics.decoderTime;
  json["totalProcessingTime"] = metrics.totalProcessingTime;
  json["rtfx"] = metrics.rtfx;
  json["peakMemoryMB"] = metrics.peakMemoryMB;
  putOptional(json, "gpuUtilization", metrics.gpuUtilization);
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) {
  metrics.preprocessorTime = json.at("preprocessorTime").get<double>();
  metrics.encoderTime = json.at("encoderTime").get<double>();
  metrics.decoderTime = json.at("decoderTime").get<double>();
  metrics.totalProcessingTime = json.at("totalProcessingTime").get<double>();
  // Taken as stored, not recomputed from the times.
  metrics.rtfx = json.at("rtfx").get<float>();
  metrics.peakMemoryMB = json.at("peakMemoryMB").get<float>();
  metrics.gpuUtilization = optionalField<float>(json, "gpuUtilization");
}

template <typename Json>
void encode(Json& json, const ASRResult& result) {
  json = Json::object();
  json["text"] = result.text;
  json["confidence"] = result.confidence;
  // The ratio from rtfx() is not written, because it follows from duration and processingTime.
  json["duration"] = result.duration;
  json["processingTime"] = result.processingTime;
  // The vector's elements are converted by the TokenTiming overload for the same JSON type, which
  // keeps nested key order in ordered_json.
  putOptional(json, "tokenTimings", result.tokenTimings);
  putOptional(json, "performanceMetrics", result.performanceMetrics);
  putOptional(json, "ctcDetectedTerms", result.ctcDetectedTerms);
  putOptional(json, "ctcAppliedTerms", result.ctcAppliedTerms);
}

void from_json(const nlohmann::json& json, ASRResult& result) {
  result.text = json.at("text").get<std::string>();
  result.confidence = json.at("confidence").get<float>();
  result.duration = json.at("duration").get<double>();
  result.processingTime = json.at("processingTime").get<double>();
  // Each element goes through TokenTiming's from_json, so one timing with a missing key makes
  // reading the whole result throw.
  result.tokenTimings = optionalField<std::vector<TokenTiming>>(json, "tokenTimings");
  result.performanceMetrics = optionalField<ASRPerformanceMetrics>(json, "performanceMetrics");
  result.ctcDetectedTerms = optionalField<std::vector<std::string>>(json, "ctcDetectedTerms");
  result.ctcAppliedTerms = optionalField<std::vector<std::string>>(json, "ctcAppliedTerms");
}

// ordered_json and json are distinct types, so each data type needs an overload for both; the
// overloads only select the instantiation of encode.
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing) { encode(json, timing); }
void to_json(nlohmann::json& json, const TokenTiming& timing) { encode(json, timing); }
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics) { encode(json, metrics); }
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) { encode(json, metrics); }
void to_json(nlohmann::ordered_json& json, const ASRResult& result) { encode(json, result); }
void to_json(nlohmann::json& json, const ASRResult& result) { encode(json, result); }

}  // namespace tessaro
