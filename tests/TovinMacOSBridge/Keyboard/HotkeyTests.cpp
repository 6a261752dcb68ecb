#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "TovinMacOSBridge/Keyboard/Hotkey.hpp"

using tovin::Hotkey;
using tovin::HotkeyAction;
using tovin::HotkeyMatchType;
using tovin::KeyCodeSet;

namespace {

std::optional<Hotkey> parse(std::string_view shortcut) {
  return Hotkey::fromString(shortcut, HotkeyAction::lock, HotkeyMatchType::exact, 7, true);
}

struct ParseCase {
  std::string shortcut;
  std::vector<KeyCodeSet> groups;
};

class HotkeyParseTest : public testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(HotkeyParseTest, GivesOneGroupPerNameInOrder) {
  const auto hotkey = parse(GetParam().shortcut);
  ASSERT_TRUE(hotkey.has_value()) << GetParam().shortcut;
  EXPECT_EQ(hotkey->keyCodeGroups, GetParam().groups);
  // The other four fields are stored as given.
  EXPECT_EQ(hotkey->action, HotkeyAction::lock);
  EXPECT_EQ(hotkey->matchType, HotkeyMatchType::exact);
  EXPECT_EQ(hotkey->priority, 7);
  EXPECT_TRUE(hotkey->alwaysSuppress);
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, HotkeyParseTest,
    testing::Values(ParseCase{"MetaLeft+Backquote", {{55}, {50}}},
                    ParseCase{"Meta+KeyK", {{55, 54}, {40}}},
                    ParseCase{"Fn", {{63}}},
                    ParseCase{"F5", {{176}}},
                    ParseCase{"NumLock", {{71}}},
                    ParseCase{"Shift+Alt+Control", {{56, 60}, {58, 61}, {59, 62}}},
                    // Empty pieces add nothing; a repeated name gives two equal groups.
                    ParseCase{"+KeyA++KeyB+", {{0}, {11}}},
                    ParseCase{"Space+Space", {{49}, {49}}}));

TEST(HotkeyTest, RejectsStringsThatNameNoKnownKey) {
  for (const char* invalid : {"metaleft+backquote", "MetaLeft + Backquote", " KeyA", "Enter", "Return", "CapsLock",
                              "Backspace", "Delete", "", "+", "+++", "KeyA+Return"}) {
    EXPECT_FALSE(parse(invalid).has_value()) << '"' << invalid << '"';
  }
}

TEST(HotkeyTest, TableHasEveryDeclaredNameOnce) {
  const auto table = Hotkey::webToMacKeys();
  EXPECT_EQ(table.size(), 107u);
  std::set<std::string_view> names;
  for (const auto& entry : table) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // Every name parses back to exactly its own codes.
    const auto hotkey = parse(entry.name);
    ASSERT_TRUE(hotkey) << entry.name;
    EXPECT_EQ(hotkey->keyCodeGroups.front(), KeyCodeSet(entry.keyCodes.begin(), entry.keyCodes.end()));
  }
}

TEST(HotkeyTest, NamesKeyCodesWithSidedNamesForModifiers) {
  EXPECT_EQ(Hotkey::webKeyName(0), "KeyA");
  EXPECT_EQ(Hotkey::webKeyName(50), "Backquote");
  EXPECT_EQ(Hotkey::webKeyName(176), "F5");
  EXPECT_EQ(Hotkey::webKeyName(36), std::nullopt);   // Return
  EXPECT_EQ(Hotkey::webKeyName(57), std::nullopt);   // Caps Lock
  EXPECT_EQ(Hotkey::webKeyName(-1), std::nullopt);
  const std::vector<std::pair<int, std::string>> sided = {{55, "MetaLeft"},    {54, "MetaRight"},   {56, "ShiftLeft"},
                                                          {60, "ShiftRight"},  {59, "ControlLeft"}, {62, "ControlRight"},
                                                          {58, "AltLeft"},     {61, "AltRight"},    {63, "Fn"}};
  for (const auto& [code, name] : sided) EXPECT_EQ(Hotkey::webKeyName(code), name) << code;
}

TEST(HotkeyTest, EqualityComparesEveryField) {
  const auto base = *parse("Meta+KeyK");
  EXPECT_EQ(base, *parse("Meta+KeyK"));
  EXPECT_NE(base, *parse("KeyK+Meta"));  // groups are compared position by position
  auto other = base;
  other.priority = 8;
  EXPECT_NE(base, other);
  other = base;
  other.alwaysSuppress = false;
  EXPECT_NE(base, other);
  EXPECT_EQ(base.allKeyCodes(), (KeyCodeSet{40, 54, 55}));
}
