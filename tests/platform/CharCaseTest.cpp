/*
 * Checks upper and lower case conversion in its two call forms: one character passed in place of
 * the pointer, and a zero-terminated text changed in place. Unit and Byte wrap the first form for
 * wide and narrow characters, and the text form is called directly on a string's buffer.
 */
#include "platform/CharCase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Native.h"
#include "tests/support/WindowsSkip.h"

namespace {

// A pointer argument whose upper bits are all zero is taken as a character, not an address, and
// the result comes back packed the same way. Nothing is dereferenced.
char16_t Unit(char16_t* (*convert)(char16_t*), char16_t c) {
  return static_cast<char16_t>(reinterpret_cast<uintptr_t>(convert(reinterpret_cast<char16_t*>(uintptr_t{c}))));
}

TEST(CharCase, ConvertsOneUnitOrATextInPlace) {
  EXPECT_EQ(Unit(Platform::CharUpperW, u'a'), u'A');
  EXPECT_EQ(Unit(Platform::CharUpperW, u'\u00E9'), u'\u00C9');
  EXPECT_EQ(Unit(Platform::CharLowerW, u'\u0416'), u'\u0436');
  EXPECT_EQ(Unit(Platform::CharLowerW, u'7'), u'7');
  EXPECT_EQ(Unit(Platform::CharLowerW, u'\0'), u'\0');

  // Sharp s has no single-unit capital, so it stays as it is and the text keeps its length, as an
  // in-place change requires.
  std::u16string text = u"Gr\u00FC\u00DFe C:\\Pfad";
  EXPECT_EQ(Platform::CharUpperW(text.data()), text.data());
  EXPECT_EQ(text, u"GR\u00DC\u00DFE C:\\PFAD");
  Platform::CharLowerW(text.data());
  EXPECT_EQ(text, u"gr\u00FC\u00DFe c:\\pfad");
}

// Taking uint8_t matters: a signed char of 0x80 or more would be sign-extended and then look like
// a real address.
char Byte(char* (*convert)(char*), uint8_t c) {
  return static_cast<char>(reinterpret_cast<uintptr_t>(convert(reinterpret_cast<char*>(uintptr_t{c}))));
}

// The narrow routines fold the letters of code page 1252, whose pairs are not all Latin-1's.
TEST(CharCase, AnsiRoutinesFoldTheCodePageLetters) {
  ZSDK_SKIP_ON_WINDOWS("Wine's RtlUpperChar folds the ASCII letters only");
  struct Pair {
    uint8_t lower, upper;
  };
  for (const Pair pair : {Pair{'a', 'A'}, Pair{'z', 'Z'}, Pair{0xE9, 0xC9}, Pair{0xFE, 0xDE}, Pair{0x9A, 0x8A},
                          Pair{0x9C, 0x8C}, Pair{0x9E, 0x8E}, Pair{0xFF, 0x9F}}) {
    EXPECT_EQ(Byte(Platform::CharUpperA, pair.lower), static_cast<char>(pair.upper)) << int{pair.lower};
    EXPECT_EQ(Byte(Platform::CharLowerA, pair.upper), static_cast<char>(pair.lower)) << int{pair.upper};
    EXPECT_EQ(Platform::RtlUpperChar(static_cast<char>(pair.lower)), static_cast<char>(pair.upper));
  }
  // Digits and signs stay, and so do the letters without a counterpart in the code page (sharp
  // s, micro, f with hook) and the multiplication and division signs.
  const uint8_t kSame[] = {'1', '\\', 0xDF, 0xB5, 0x83, 0xD7, 0xF7, 0x00};
  for (const uint8_t same : kSame) {
    EXPECT_EQ(Byte(Platform::CharUpperA, same), static_cast<char>(same)) << int{same};
    EXPECT_EQ(Byte(Platform::CharLowerA, same), static_cast<char>(same)) << int{same};
    EXPECT_EQ(Platform::RtlUpperChar(static_cast<char>(same)), static_cast<char>(same)) << int{same};
  }

  // The literals are split because a hexadecimal escape runs on through hex digits, so "\xDF"
  // followed directly by e would be read as one longer escape.
  std::string text = "Stra\xDF" "e \xFF\x9A C:\\Pfad";
  EXPECT_EQ(Platform::CharUpperA(text.data()), text.data());
  EXPECT_EQ(text, "STRA\xDF" "E \x9F\x8A C:\\PFAD");
  Platform::CharLowerA(text.data());
  EXPECT_EQ(text, "stra\xDF" "e \xFF\x9A c:\\pfad");
}

}  // namespace
