#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "Tessaro/ITN/TextNormalizer.hpp"

namespace text_normalizer_tests {

using tessaro::TextNormalizer;

namespace {

// One scripted normalisation library loaded globally into the test process for the life of
// the fixture, as a host would load the real one; unloaded again afterwards so that later
// tests see a process without it.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_GLOBAL)) {
    if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
  }
  ~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // Strings the library handed out and has not been given back.
  int outstanding() const { return reinterpret_cast<int (*)()>(dlsym(handle_, "scripted_itn_outstanding"))(); }
  std::string lastInput() const {
    return reinterpret_cast<const char* (*)()>(dlsym(handle_, "scripted_itn_last_input"))();
  }

 private:
  void* handle_;
};

class TextNormalizerTest : public testing::Test {
 protected:
  ~TextNormalizerTest() override {
    normalizer.clearRules();
    EXPECT_EQ(library.outstanding(), 0) << "every returned string goes back to the library";
  }
  LoadedLibrary library{SCRIPTED_ITN_COMPLETE};
  TextNormalizer normalizer;
};

tessaro::ASRResult result(std::string text) {
  tessaro::ASRResult value;
  value.text = std::move(text);
  value.confidence = 0.75f;
  value.duration = 3.5;
  value.processingTime = 0.25;
  value.tokenTimings = std::vector<tessaro::TokenTiming>{{"one", 7, 0.0, 0.08, 0.9f}};
  value.performanceMetrics = tessaro::ASRPerformanceMetrics{};
  value.performanceMetrics->totalProcessingTime = 0.25;
  value.ctcDetectedTerms = std::vector<std::string>{"a"};
  value.ctcAppliedTerms = std::vector<std::string>{"b"};
  return value;
}

}  // namespace

TEST(TextNormalizerAbsentTest, EveryOperationPassesThrough) {
  const TextNormalizer normalizer;
  EXPECT_FALSE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalize("twenty one"), "twenty one");
  EXPECT_EQ(normalizer.normalizeSentence("twenty  dash one"), "twenty  dash one");
  EXPECT_EQ(normalizer.normalizeSentence("twenty  dash one", 3), "twenty  dash one");
  const auto unchanged = result("twenty one");
  EXPECT_EQ(normalizer.normalize(unchanged), unchanged);
  normalizer.addRule("x", "y");
  EXPECT_FALSE(normalizer.removeRule("x"));
  EXPECT_EQ(normalizer.ruleCount(), 0u);
  EXPECT_EQ(normalizer.version(), std::nullopt);
  EXPECT_FALSE(TextNormalizer::shared().isNativeAvailable());
}

TEST(TextNormalizerAbsentTest, LibraryWithoutVersionCountsAsAbsent) {
  const LoadedLibrary library(SCRIPTED_ITN_NO_VERSION);
  const TextNormalizer normalizer;
  EXPECT_FALSE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalize("twenty one"), "twenty one");
  EXPECT_EQ(normalizer.ruleCount(), 0u);
  EXPECT_EQ(library.outstanding(), 0);
}

TEST_F(TextNormalizerTest, NormalisesThroughTheLibrary) {
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.version(), "scripted-itn 1.0");
  EXPECT_EQ(normalizer.normalize("twenty  one"), "20  1");
  EXPECT_EQ(normalizer.normalizeSentence("twenty one"), "sentence:20 1");
  EXPECT_EQ(normalizer.normalizeSentence("twenty one", 7), "span7:20 1");
  // An answer of null gives the (filtered) input back.
  EXPECT_EQ(normalizer.normalize("return null"), "return null");
  EXPECT_EQ(normalizer.normalizeSentence("return null"), "return null");
}

TEST_F(TextNormalizerTest, AmbiguousWordsReduceBlanksBeforeTheLibrarySeesTheText) {
  struct Case {
    const char* text;
    const char* handedOn;
  };
  const Case cases[] = {
      {"  one   dash  two ", "one dash two"},
      {"one   DaSh two", "one DaSh two"},
      {"five  percent", "five percent"},
      {"  one   two  ", "  one   two  "},       // no ambiguous word: exactly as given
      {"dashes  one", "dashes  one"},           // whole words only
      {"one\tdash  two", "one\tdash  two"},     // a tab does not separate words
  };
  for (const Case& c : cases) {
    normalizer.normalizeSentence(c.text);
    EXPECT_EQ(library.lastInput(), c.handedOn) << c.text;
    normalizer.normalizeSentence(c.text, 4);
    EXPECT_EQ(library.lastInput(), c.handedOn) << c.text;
  }
  EXPECT_EQ(normalizer.normalizeSentence("twenty  percent"), "sentence:20 %");
}

TEST_F(TextNormalizerTest, RulesLiveInTheLibrary) {
  normalizer.addRule("plus", "+");
  normalizer.addRule("ok", "OK");
  EXPECT_EQ(normalizer.ruleCount(), 2u);
  EXPECT_EQ(normalizer.normalize("one plus ok"), "1 + OK");
  EXPECT_TRUE(normalizer.removeRule("plus"));
  EXPECT_FALSE(normalizer.removeRule("plus"));
  EXPECT_EQ(normalizer.ruleCount(), 1u);
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0u);
}

TEST_F(TextNormalizerTest, ResultsKeepTheirMetricsOnlyWhenTheTextStays) {
  const auto kept = result("return null");  // answered with null: the text stays
  EXPECT_EQ(normalizer.normalize(kept), kept);

  auto expected = result("sentence:20 1");
  expected.performanceMetrics.reset();
  EXPECT_EQ(normalizer.normalize(result("twenty one")), expected);
}

TEST(TextNormalizerSentencelessTest, SentencesFallBackToPlainNormalisation) {
  const LoadedLibrary library(SCRIPTED_ITN_NO_SENTENCE);
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalizeSentence("twenty   one"), "20   1");
  EXPECT_EQ(normalizer.normalizeSentence("twenty  dash  one", 5), "20 dash 1");
  EXPECT_EQ(library.outstanding(), 0);
}

}  // namespace text_normalizer_tests
