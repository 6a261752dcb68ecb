/*
 * Checks that UUID text and bytes convert both ways, that malformed text is refused, and that
 * random values carry the right marker bits and can serve as hash keys.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/UUID.hpp"

namespace uuid_tests {

using platform::UUID;

TEST(UUIDTest, TextIsUpperCaseAndParsesBackInEitherCase) {
  const auto uuid = UUID::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->uuidString(), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_EQ(UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), uuid);
  // Bytes follow the order of the text: the first pair of digits is byte 0, the last is byte 15.
  EXPECT_EQ(uuid->bytes()[0], 0x1B);
  EXPECT_EQ(uuid->bytes()[15], 0x27);
  EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDTest, MalformedTextsAreRefused) {
  for (const char* text : {"", "1B4E28BA2FA111D2883F0016D3CCA427", "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}",
                           "1B4E28BA-2FA1-11D2-883F-0016D3CCA42", "1B4E28BA-2FA1-11D2-883F-0016D3CCA4270",
                           "1B4E28BA-2FA1-11D2-883F-0016D3CCA42G", "1B4E28BA-2FA1-11D2-883F+0016D3CCA427",
                           "1B4E28BA-2FA1-11D2-883F-0016D3CC-427", "not a uuid"}) {
    EXPECT_FALSE(UUID::parse(text)) << text;
  }
}

TEST(UUIDTest, RandomValuesAreVersionFourDistinctAndHashable) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    const UUID uuid = UUID::random();
    // The high half of byte 6 holds the version, 4 for random values.
    EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
    // The top two bits of byte 8 must be 10, the standard variant, which leaves 0x80 to 0xBF.
    EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(uuid).second);
    EXPECT_EQ(UUID::parse(uuid.uuidString()), uuid);
  }
  const auto text = platform::randomUUIDString();
  ASSERT_TRUE(UUID::parse(text));
  // An exact match also shows that the random string is already in upper case.
  EXPECT_EQ(UUID::parse(text)->uuidString(), text);
}

}  // namespace uuid_tests
