/*
 * Checks the plain data types of speech recognition: default settings, text and JSON forms of
 * results and metrics, derived values and error messages. The JSON tests go from a struct to JSON
 * and back through nlohmann's type conversions and compare whole structs. Required members throw
 * when absent, while optional ones may be left out or null.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"

namespace asr_types_tests {

using nlohmann::json;
using nlohmann::ordered_json;
using tessaro::ASRConfig;
using tessaro::ASRError;
using tessaro::ASRPerformanceMetrics;
using tessaro::ASRResult;
using tessaro::TokenTiming;

namespace {

ASRPerformanceMetrics sampleMetrics(std::optional<float> gpu) {
  return {0.1234, 0.5, 0.25, 1.0, 12.34f, 512.3f, gpu};
}

// The order is meaningful because ordered_json keeps insertion order; a plain json object would
// list its keys sorted.
std::vector<std::string> keysOf(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace

TEST(ASRTypesTest, ConfigDefaults) {
  const ASRConfig& config = ASRConfig::default_();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.tdtConfig, tessaro::TdtConfig::default_());
  EXPECT_TRUE(config.streamingEnabled);
  // 480000 samples at 16 kHz are 30 seconds.
  EXPECT_EQ(config.streamingThreshold, 480000);
}

TEST(ASRTypesTest, MetricsSummaryAndJson) {
  EXPECT_EQ(sampleMetrics(std::nullopt).summary(),
            "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 0.500s\n- Decoder: 0.250s\n- Total: 1.000s\n"
            "- RTFx: 12.3x real-time\n- Peak Memory: 512.3 MB\n- GPU Utilization: N/A");
  EXPECT_TRUE(sampleMetrics(45.0f).summary().ends_with("\n- GPU Utilization: 45.0%"));

  const ordered_json encoded = sampleMetrics(std::nullopt);
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"preprocessorTime", "encoderTime", "decoderTime",
                                                       "totalProcessingTime", "rtfx", "peakMemoryMB"}));
  json withGpu = sampleMetrics(45.0f);
  EXPECT_EQ(withGpu.at("gpuUtilization").get<float>(), 45.0f);
  EXPECT_EQ(withGpu.get<ASRPerformanceMetrics>(), sampleMetrics(45.0f));
  // Null and an absent key both read as no value, whereas the required rtfx below must be there.
  withGpu["gpuUtilization"] = nullptr;
  EXPECT_FALSE(withGpu.get<ASRPerformanceMetrics>().gpuUtilization);
  withGpu.erase("rtfx");
  EXPECT_THROW(withGpu.get<ASRPerformanceMetrics>(), json::exception);
}

TEST(ASRTypesTest, ResultJsonLeavesAbsentMembersOut) {
  ASRResult plain{"hello", 0.9f, 10.0, 0.5};
  const ordered_json encoded = plain;
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"text", "confidence", "duration", "processingTime"}));
  // Going through text shows that the float and double values survive printing and parsing.
  const ASRResult decoded = json::parse(encoded.dump()).get<ASRResult>();
  EXPECT_EQ(decoded, plain);
  EXPECT_FALSE(decoded.tokenTimings || decoded.performanceMetrics || decoded.ctcDetectedTerms || decoded.ctcAppliedTerms);

  ASRResult full = plain;
  full.tokenTimings = std::vector<TokenTiming>{{"a", 3, 0.0, 0.08, 0.5f}};
  full.performanceMetrics = sampleMetrics(std::nullopt);
  full.ctcDetectedTerms = std::vector<std::string>{"x"};
  // An empty list is a value, distinct from an absent one: it is written as a key, which brings
  // the count to four required plus four optional.
  full.ctcAppliedTerms = std::vector<std::string>{};
  const ordered_json fullJson = full;
  EXPECT_EQ(keysOf(fullJson).size(), 8u);
  EXPECT_EQ(keysOf(fullJson.at("tokenTimings")[0]),
            (std::vector<std::string>{"token", "tokenId", "startTime", "endTime", "confidence"}));
  EXPECT_EQ(json::parse(fullJson.dump()).get<ASRResult>(), full);

  // Whole numbers are accepted for the floating-point members.
  json nulls = json::parse(R"({"text":"t","confidence":1,"duration":2,"processingTime":3,"tokenTimings":null})");
  EXPECT_FALSE(nulls.get<ASRResult>().tokenTimings);
  nulls.erase("processingTime");
  EXPECT_THROW(nulls.get<ASRResult>(), json::exception);
  // A token id given as a string is refused, not converted.
  EXPECT_THROW(json::parse(R"({"token":"a","tokenId":"3","startTime":0,"endTime":1,"confidence":1})").get<TokenTiming>(),
               json::exception);
}

TEST(ASRTypesTest, RealTimeFactorAndRescoring) {
  // The factor is duration over processing time, 10 / 0.5 = 20, with plain floating-point results
  // for a zero divisor: infinity, or NaN when both are zero.
  EXPECT_FLOAT_EQ((ASRResult{"", 0, 10.0, 0.5}).rtfx(), 20.0f);
  EXPECT_TRUE(std::isinf((ASRResult{"", 0, 10.0, 0.0}).rtfx()));
  EXPECT_TRUE(std::isnan((ASRResult{"", 0, 0.0, 0.0}).rtfx()));

  ASRResult result{"old", 0.7f, 3.0, 0.2};
  result.tokenTimings = std::vector<TokenTiming>{{"a", 1, 0, 1, 1}, {"b", 2, 1, 2, 1}, {"c", 3, 2, 3, 1}};
  // Rescoring replaces the text and both term lists and copies the rest. The timings still
  // describe the old tokens a, b and c, so they need not spell the new text.
  const ASRResult rescored = result.withRescoring("new", std::vector<std::string>{"term"}, std::nullopt);
  EXPECT_EQ(rescored.text, "new");
  EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"term"});
  EXPECT_FALSE(rescored.ctcAppliedTerms);
  EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
  EXPECT_EQ(rescored.confidence, result.confidence);
  EXPECT_EQ(rescored.duration, result.duration);
  EXPECT_EQ(rescored.processingTime, result.processingTime);
}

TEST(ASRTypesTest, ErrorTexts) {
  struct Case {
    ASRError error;
    const char* text;
  };
  // The letters M and D show where an argument lands in the message; unsupportedPlatform passes
  // its argument on without a prefix.
  const Case cases[] = {
      {ASRError::processingFailed("M"), "ASR processing failed: M"},
      {ASRError::unsupportedPlatform("M"), "M"},
      {ASRError::streamingConversionFailed("D"), "Streaming audio conversion failed: D"},
      {ASRError::fileAccessFailed("/p/a.wav", "D"), "Failed to access audio file at /p/a.wav: D"},
      {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
      {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.errorDescription(), c.text);
}

}  // namespace asr_types_tests
