/*
 * Pins the JSON form of speaker records and the numeric ids given to snapshots. A hand-written
 * record must encode and decode to the same text, altered copies of it must be refused, and times
 * must stop changing after one round trip. The snapshot tests cover how text ids become 64-bit
 * numbers and show that a snapshot is independent of the speaker it came from.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/SendableSpeaker.hpp"
#include "Tessaro/Diarizer/Clustering/Speaker.hpp"
#include "tests/Tessaro/Diarizer/Clustering/SpeakerFixtures.hpp"

namespace speaker_coding_tests {

using platform::UUID;
using speaker_fixtures::at;
using tessaro::RawEmbedding;
using tessaro::SendableSpeaker;
using tessaro::Speaker;
using Json = tessaro::KeyedCoding::Json;

namespace {

// Compared as text, so key order, upper-case UUIDs and number formatting are all part of the
// format.
constexpr const char* golden =
    R"({"id":"7","name":"Alice","currentEmbedding":[0.1,0.6],"duration":2.5,"createdAt":1.0,"updatedAt":1.5,)"
    R"("updateCount":3,"rawEmbeddings":[{"segmentId":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","embedding":[0.0,1.0],)"
    R"("timestamp":0.25}],"isPermanent":true})";

std::shared_ptr<Speaker> goldenSpeaker() {
  // The constructor and `RawEmbedding` scale their vectors to unit length, the setter does not:
  // {0, 2} appears in the record as [0.0, 1.0], while {0.1, 0.6} is kept.
  auto speaker = std::make_shared<Speaker>("7", "Alice", std::vector<float>{1, 0}, 2.5f, at(1), at(1.5), true);
  speaker->setCurrentEmbedding({0.1f, 0.6f});  // not unit length: written as it is
  speaker->setUpdateCount(3);
  speaker->setRawEmbeddings({RawEmbedding(*UUID::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427"), {0, 2}, at(0.25))});
  return speaker;
}

}  // namespace

TEST(SpeakerCodingTest, GoldenRecord) {
  EXPECT_EQ(goldenSpeaker()->toJson().dump(), golden);
  const auto decoded = Speaker::fromJson(Json::parse(golden));
  EXPECT_EQ(decoded->toJson().dump(), golden);
  EXPECT_EQ(decoded->createdAt(), at(1));
  EXPECT_EQ(decoded->currentEmbedding(), (std::vector<float>{0.1f, 0.6f}));  // not normalised again
  EXPECT_TRUE(decoded->isPermanent());
}

TEST(SpeakerCodingTest, DecodingTakesValuesAsStoredAndIgnoresUnknownKeys) {
  auto speaker = goldenSpeaker();
  std::vector<RawEmbedding> entries;
  // All sixty entries have to come back, so decoding must not trim the history.
  for (int i = 0; i < 60; ++i) entries.emplace_back(UUID::random(), std::vector<float>{1, 1}, at(i));
  speaker->setRawEmbeddings(entries);
  speaker->setUpdateCount(std::numeric_limits<std::int64_t>::min());
  Json json = speaker->toJson();
  // Written straight into the JSON, since a RawEmbedding built from {3, 4} would have been scaled
  // to {0.6, 0.8}.
  json["rawEmbeddings"][0]["embedding"] = Json::array({3, 4});
  json["extra"] = Json::object({{"anything", 1}});
  const auto decoded = Speaker::fromJson(Json::parse(json.dump()));
  EXPECT_EQ(decoded->rawEmbeddings().size(), 60u);
  EXPECT_EQ(decoded->rawEmbeddings()[0].embedding(), (std::vector<float>{3, 4}));
  EXPECT_EQ(decoded->updateCount(), std::numeric_limits<std::int64_t>::min());
}

// A removed key gives `out_of_range`, an unsuitable value `type_error`. Values that do not fit
// their type are refused too, such as 9223372036854775808, one above the 64-bit maximum, or a
// duration of 1e300, too large for a float.
TEST(SpeakerCodingTest, RefusedRecords) {
  const Json valid = Json::parse(golden);
  const struct {
    const char* what;
    const char* pointer;
    Json value;  // null: the key is removed
    bool missing;
  } cases[] = {
      {"no isPermanent", "/isPermanent", nullptr, true},
      {"no timestamp in an entry", "/rawEmbeddings/0/timestamp", nullptr, true},
      {"updateCount 1.5", "/updateCount", 1.5, false},
      {"updateCount as text", "/updateCount", "3", false},
      {"updateCount beyond 64 bits", "/updateCount", 9223372036854775808ull, false},
      {"bad UUID", "/rawEmbeddings/0/segmentId", "1B4E28BA-2FA1-11D2-883F-0016D3CCA42", false},
      {"UUID with a trailing character", "/rawEmbeddings/0/segmentId", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427x", false},
      {"timestamp of 1e300", "/createdAt", 1e300, false},
      {"timestamp as text", "/updatedAt", "2001-01-01", false},
      {"float beyond 32 bits", "/duration", 1e300, false},
      {"embedding with text", "/currentEmbedding/1", "x", false},
      {"Boolean as a number", "/duration", true, false},
      {"isPermanent as a number", "/isPermanent", 1, false},
      {"history not a list", "/rawEmbeddings", Json::object(), false},
      {"id as a number", "/id", 7, false},
  };
  for (const auto& c : cases) {
    Json changed = valid;
    const Json::json_pointer pointer(c.pointer);
    if (c.missing) {
      // Erasing has to be done on the parent object, so the pointer is split into its parent and
      // its last key.
      changed[pointer.parent_pointer()].erase(pointer.back());
      EXPECT_THROW(Speaker::fromJson(changed), Json::out_of_range) << c.what;
    } else {
      changed[pointer] = c.value;
      EXPECT_THROW(Speaker::fromJson(changed), Json::type_error) << c.what;
    }
  }
  EXPECT_THROW(Speaker::fromJson(Json::array()), Json::type_error);
  // Whole numbers written with a point are integers.
  Json whole = valid;
  whole["updateCount"] = 4.0;
  EXPECT_EQ(Speaker::fromJson(whole)->updateCount(), 4);
}

TEST(SpeakerCodingTest, NonFiniteValuesCannotBeWritten) {
  auto speaker = goldenSpeaker();
  speaker->setCurrentEmbedding({std::nanf("")});
  EXPECT_THROW(speaker->toJson(), std::invalid_argument);
  // Finite again, so the second exception can only come from the duration.
  speaker->setCurrentEmbedding({1});
  speaker->setDuration(std::numeric_limits<float>::infinity());
  EXPECT_THROW(speaker->toJson(), std::invalid_argument);
}

TEST(SpeakerCodingTest, TimestampsSurviveASecondRoundTripUnchanged) {
  // Decoding rounds to the clock's nanoseconds; writing that time again must decode to it.
  std::mt19937_64 generator(7);
  std::uniform_real_distribution<double> seconds(-3e9, 7e9);
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds cover billions of seconds, where neighbouring doubles lie up to about a
    // microsecond apart. Even rounds cover thousands of seconds, where they are far finer than a
    // nanosecond and decoding really rounds.
    const Json json = {{"t", i % 2 ? seconds(generator) : seconds(generator) / 1e6}};
    const auto first = tessaro::KeyedCoding::decodeTimestamp(json, "t");
    const Json again = {{"t", tessaro::KeyedCoding::encodeTimestamp(first)}};
    ASSERT_EQ(tessaro::KeyedCoding::decodeTimestamp(again, "t"), first) << json.dump();
  }
}

// Text that is a whole signed 64-bit number becomes the id itself, so "-3" stays negative. Other
// text is hashed and made non-negative; the smallest 64-bit value has no positive counterpart and
// maps to the largest.
TEST(SendableSpeakerTest, NumericIdsAndHashedIds) {
  const auto idOf = [](const std::string& text) { return Speaker(text, "x", {1}).toSendable().id; };
  EXPECT_EQ(idOf("12"), 12);
  EXPECT_EQ(idOf("+7"), 7);
  EXPECT_EQ(idOf("007"), 7);
  EXPECT_EQ(idOf("-3"), -3);
  EXPECT_EQ(idOf("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const std::string text : {"9223372036854775808", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "", "+", "-", "+-1",
                                 "1 ", "alice"}) {
    EXPECT_FALSE(tessaro::numericSpeakerId(text)) << text;
    EXPECT_GE(idOf(text), 0) << text;
  }
  EXPECT_EQ(SendableSpeaker::idFromHash(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(SendableSpeaker::idFromHash(-5), 5);
  EXPECT_EQ(SendableSpeaker::idFromHash(5), 5);
}

TEST(SendableSpeakerTest, SnapshotLabelAndEquality) {
  Speaker speaker("12", "", {3, 4}, 2.0f, at(1), at(2));
  const SendableSpeaker snapshot = speaker.toSendable();
  EXPECT_EQ(snapshot.label(), "Speaker #12");
  // {3, 4} has length 5, which gives {0.6, 0.8}.
  EXPECT_EQ(snapshot.mainEmbedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(snapshot.duration, 2.0f);
  EXPECT_EQ(snapshot.createdAt, at(1));
  EXPECT_EQ(snapshot.updatedAt, at(2));
  speaker.setName("Bob");
  EXPECT_EQ(speaker.toSendable().label(), "Bob");
  EXPECT_EQ(snapshot.name, "");  // a snapshot does not follow the record

  // Equality looks at id and name, while duration, embedding and times may differ. The hash
  // ignores the name, so two unequal snapshots can share it.
  const SendableSpeaker a(3, "A", 1, {}, at(0), at(0));
  const SendableSpeaker b(3, "B", 1, {}, at(0), at(0));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(std::hash<SendableSpeaker>{}(a), std::hash<SendableSpeaker>{}(b));
  EXPECT_TRUE(a == SendableSpeaker(3, "A", 9, {1}, at(5), at(5)));
}

}  // namespace speaker_coding_tests
