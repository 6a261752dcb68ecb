/*
 * Translates between characters and key codes of the US QWERTY layout, using one fixed table for
 * both directions. Each character and each code occurs once, so the two searches are inverses of
 * each other.
 */
#include "Platform/Desktop/KeyboardLayouts.hpp"

#include <array>
#include <utility>

namespace platform::desktop {
namespace {

// The virtual key codes of the US QWERTY layout's character keys.
constexpr std::array<std::pair<char32_t, std::uint16_t>, 48> kQwerty{{
    {U'a', 0},  {U's', 1},  {U'd', 2},  {U'f', 3},  {U'h', 4},   {U'g', 5},  {U'z', 6},  {U'x', 7},
    {U'c', 8},  {U'v', 9},  {U'b', 11}, {U'q', 12}, {U'w', 13},  {U'e', 14}, {U'r', 15}, {U'y', 16},
    {U't', 17}, {U'1', 18}, {U'2', 19}, {U'3', 20}, {U'4', 21},  {U'6', 22}, {U'5', 23}, {U'=', 24},
    {U'9', 25}, {U'7', 26}, {U'-', 27}, {U'8', 28}, {U'0', 29},  {U']', 30}, {U'o', 31}, {U'u', 32},
    {U'[', 33}, {U'i', 34}, {U'p', 35}, {U'l', 37}, {U'j', 38},  {U'\'', 39}, {U'k', 40}, {U';', 41},
    {U'\\', 42}, {U',', 43}, {U'/', 44}, {U'n', 45}, {U'm', 46}, {U'.', 47}, {U' ', 49}, {U'`', 50},
}};

}  // namespace

// The match is exact: U'a' gives 0, which is a valid code and not a miss, while U'A' gives
// nullopt.
std::optional<std::uint16_t> KeyboardLayouts::qwertyKeyCodeForCharacter(char32_t character) {
  for (const auto& [typed, code] : kQwerty) {
    if (typed == character) return code;
  }
  return std::nullopt;
}

// Codes absent from the table, such as 10, 36 and 48, give nullopt.
std::optional<char32_t> KeyboardLayouts::qwertyCharacterForKeyCode(std::uint16_t keyCode) {
  for (const auto& [typed, code] : kQwerty) {
    if (code == keyCode) return typed;
  }
  return std::nullopt;
}

}  // namespace platform::desktop
