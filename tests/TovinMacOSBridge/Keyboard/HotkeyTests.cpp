/*
 * Checks how shortcut strings become hotkeys and how key codes turn back into names. A string is
 * split at plus signs, and each name gives one group holding the key codes that satisfy it. The
 * parse cases and the list of rejected strings fix the grammar. A separate copy of the key-name
 * table is then compared with the bridge's own in both directions, and the last tests cover sided
 * modifier names and equality.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "TovinMacOSBridge/Keyboard/Hotkey.hpp"

namespace hotkey_tests {

using tovin::Hotkey;
using tovin::HotkeyAction;
using tovin::HotkeyMatchType;
using tovin::KeyCodeSet;

namespace {

// Gives the fields other than the key groups fixed values, which the parameterised test expects
// back unchanged. The result is empty when the string is not a valid shortcut.
std::optional<Hotkey> parse(std::string_view shortcut) {
  return Hotkey::fromString(shortcut, HotkeyAction::lock, HotkeyMatchType::exact, 7, true);
}

// The groups stand in the order of the names in the string. Codes inside one group are
// alternatives, so {55, 54} means that either Meta key will do.
struct ParseCase {
  std::string shortcut;
  std::vector<KeyCodeSet> groups;
};

class HotkeyParseTest : public testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(HotkeyParseTest, GivesOneGroupPerNameInOrder) {
  const auto hotkey = parse(GetParam().shortcut);
  // Stops here on a failed parse, because the lines below dereference the optional.
  ASSERT_TRUE(hotkey.has_value()) << GetParam().shortcut;
  EXPECT_EQ(hotkey->keyCodeGroups, GetParam().groups);
  // The other four fields are stored as given.
  EXPECT_EQ(hotkey->action, HotkeyAction::lock);
  EXPECT_EQ(hotkey->matchType, HotkeyMatchType::exact);
  EXPECT_EQ(hotkey->priority, 7);
  EXPECT_TRUE(hotkey->alwaysSuppress);
}

// "Meta+KeyK" gives {55, 54} for either Meta key and then {40} for K, while "MetaLeft" narrows its
// group to {55}. A name without a side therefore widens its own group and does not add another
// one.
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
  // Names are case-sensitive and are not trimmed, so a space next to the plus sign spoils them.
  // One unknown name rejects the whole string, as in "KeyA+Return". "+++" fails for a different
  // reason: empty pieces are dropped, which leaves no group at all.
  for (const char* invalid : {"metaleft+backquote", "MetaLeft + Backquote", " KeyA", "Enter", "Return", "CapsLock",
                              "Backspace", "Delete", "", "+", "+++", "KeyA+Return"}) {
    EXPECT_FALSE(parse(invalid).has_value()) << '"' << invalid << '"';
  }
}

namespace {

// The key-name table as the main application's shortcut strings use it, written out here on
// its own so that a wrong code in the bridge's table cannot pass unnoticed.
const std::vector<std::pair<std::string, KeyCodeSet>>& expectedKeyTable() {
  // The order counts, because the table test compares it with the bridge's table position by
  // position. An entry added to one table has to go to the same place in the other. Both sides of
  // a modifier appear twice, once under the common name and once under the sided one: 56 belongs
  // to both Shift and ShiftLeft.
  static const std::vector<std::pair<std::string, KeyCodeSet>> table = {
      {"Meta", {55, 54}}, {"Shift", {56, 60}}, {"Control", {59, 62}}, {"Alt", {58, 61}},
      {"ShiftRight", {60}}, {"ShiftLeft", {56}}, {"ControlLeft", {59}}, {"ControlRight", {62}},
      {"AltLeft", {58}}, {"AltRight", {61}}, {"MetaLeft", {55}}, {"MetaRight", {54}}, {"Fn", {63}},
      {"KeyA", {0}}, {"KeyB", {11}}, {"KeyC", {8}}, {"KeyD", {2}}, {"KeyE", {14}}, {"KeyF", {3}},
      {"KeyG", {5}}, {"KeyH", {4}}, {"KeyI", {34}}, {"KeyJ", {38}}, {"KeyK", {40}}, {"KeyL", {37}},
      {"KeyM", {46}}, {"KeyN", {45}}, {"KeyO", {31}}, {"KeyP", {35}}, {"KeyQ", {12}}, {"KeyR", {15}},
      {"KeyS", {1}}, {"KeyT", {17}}, {"KeyU", {32}}, {"KeyV", {9}}, {"KeyW", {13}}, {"KeyX", {7}},
      {"KeyY", {16}}, {"KeyZ", {6}},
      {"Digit0", {29}}, {"Digit1", {18}}, {"Digit2", {19}}, {"Digit3", {20}}, {"Digit4", {21}},
      {"Digit5", {23}}, {"Digit6", {22}}, {"Digit7", {26}}, {"Digit8", {28}}, {"Digit9", {25}},
      {"Numpad0", {82}}, {"Numpad1", {83}}, {"Numpad2", {84}}, {"Numpad3", {85}}, {"Numpad4", {86}},
      {"Numpad5", {87}}, {"Numpad6", {88}}, {"Numpad7", {89}}, {"Numpad8", {91}}, {"Numpad9", {92}},
      {"NumpadDecimal", {65}}, {"NumpadAdd", {69}}, {"NumpadSubtract", {78}}, {"NumpadMultiply", {67}},
      {"NumpadDivide", {75}}, {"NumpadEnter", {76}}, {"NumLock", {71}},
      {"Semicolon", {41}}, {"Equal", {24}}, {"Comma", {43}}, {"Minus", {27}}, {"Period", {47}}, {"Slash", {44}},
      {"BracketLeft", {33}}, {"Backslash", {42}}, {"BracketRight", {30}}, {"Quote", {39}}, {"Backquote", {50}},
      {"Space", {49}}, {"Tab", {48}},
      {"F1", {122}}, {"F2", {120}}, {"F3", {99}}, {"F4", {118}}, {"F5", {176}}, {"F6", {97}}, {"F7", {98}},
      {"F8", {100}}, {"F9", {101}}, {"F10", {109}}, {"F11", {103}}, {"F12", {111}}, {"F13", {105}},
      {"F14", {107}}, {"F15", {113}}, {"F16", {106}}, {"F17", {64}}, {"F18", {79}}, {"F19", {80}},
      {"ArrowUp", {126}}, {"ArrowDown", {125}}, {"ArrowLeft", {123}}, {"ArrowRight", {124}},
      {"PageUp", {116}}, {"PageDown", {121}}, {"Home", {115}}, {"End", {119}}, {"Escape", {53}},
  };
  return table;
}

}  // namespace

TEST(HotkeyTest, TableIsExactlyTheKeyNameTable) {
  const auto& expected = expectedKeyTable();
  // Pins the size of this copy, so an entry lost here and in the bridge's table alike would still
  // be noticed.
  ASSERT_EQ(expected.size(), 107u);
  // Every name parses to its codes, and the bridge's table holds nothing else.
  for (const auto& [name, codes] : expected) {
    const auto hotkey = parse(name);
    ASSERT_TRUE(hotkey) << name;
    EXPECT_EQ(hotkey->keyCodeGroups, std::vector<KeyCodeSet>{codes}) << name;
  }
  const auto table = Hotkey::webToMacKeys();
  // Equal sizes keep the indexing below in range for both tables and rule out extra entries in the
  // bridge's table.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first);
    // Compared as sets, so the order of codes inside one entry does not matter.
    EXPECT_EQ(KeyCodeSet(table[i].keyCodes.begin(), table[i].keyCodes.end()), expected[i].second) << table[i].name;
  }
  // A code carried by no entry has no name; one carried by one entry has that entry's name.
  for (int code = 0; code < 200; ++code) {
    std::vector<std::string> carriers;
    for (const auto& [name, codes] : expected) {
      if (codes.contains(code)) carriers.push_back(name);
    }
    if (carriers.empty()) {
      EXPECT_EQ(Hotkey::webKeyName(code), std::nullopt) << code;
    } else if (carriers.size() == 1) {
      EXPECT_EQ(Hotkey::webKeyName(code), carriers.front()) << code;
    }
  }
}

TEST(HotkeyTest, NamesKeyCodesWithSidedNamesForModifiers) {
  EXPECT_EQ(Hotkey::webKeyName(0), "KeyA");
  EXPECT_EQ(Hotkey::webKeyName(50), "Backquote");
  EXPECT_EQ(Hotkey::webKeyName(176), "F5");
  EXPECT_EQ(Hotkey::webKeyName(36), std::nullopt);   // Return
  EXPECT_EQ(Hotkey::webKeyName(57), std::nullopt);   // Caps Lock
  EXPECT_EQ(Hotkey::webKeyName(-1), std::nullopt);
  // Eight of these codes belong to two entries each, and the sided name must win: 55 reads
  // "MetaLeft", not "Meta". Fn has a single entry and keeps its plain name.
  const std::vector<std::pair<int, std::string>> sided = {{55, "MetaLeft"},    {54, "MetaRight"},   {56, "ShiftLeft"},
                                                          {60, "ShiftRight"},  {59, "ControlLeft"}, {62, "ControlRight"},
                                                          {58, "AltLeft"},     {61, "AltRight"},    {63, "Fn"}};
  for (const auto& [code, name] : sided) EXPECT_EQ(Hotkey::webKeyName(code), name) << code;
}

TEST(HotkeyTest, EqualityComparesEveryField) {
  const auto base = *parse("Meta+KeyK");
  EXPECT_EQ(base, *parse("Meta+KeyK"));
  EXPECT_NE(base, *parse("KeyK+Meta"));  // groups are compared position by position
  // The copy differs from the base in a single field, so an inequality can come only from that
  // field. It is taken afresh below for the same reason.
  auto other = base;
  other.priority = 8;
  EXPECT_NE(base, other);
  other = base;
  other.alwaysSuppress = false;
  EXPECT_NE(base, other);
  // All groups merged into one set: {55, 54} from Meta and {40} from KeyK.
  EXPECT_EQ(base.allKeyCodes(), (KeyCodeSet{40, 54, 55}));
}

}  // namespace hotkey_tests
