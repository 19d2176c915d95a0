#include "platform/CharCase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

char16_t Unit(char16_t* (*convert)(char16_t*), char16_t c) {
  return static_cast<char16_t>(reinterpret_cast<uintptr_t>(convert(reinterpret_cast<char16_t*>(uintptr_t{c}))));
}

TEST(CharCase, ConvertsOneUnitOrATextInPlace) {
  EXPECT_EQ(Unit(Platform::CharUpperW, u'a'), u'A');
  EXPECT_EQ(Unit(Platform::CharUpperW, u'\u00E9'), u'\u00C9');
  EXPECT_EQ(Unit(Platform::CharLowerW, u'\u0416'), u'\u0436');
  EXPECT_EQ(Unit(Platform::CharLowerW, u'7'), u'7');
  EXPECT_EQ(Unit(Platform::CharLowerW, u'\0'), u'\0');

  std::u16string text = u"Gr\u00FC\u00DFe C:\\Pfad";
  EXPECT_EQ(Platform::CharUpperW(text.data()), text.data());
  EXPECT_EQ(text, u"GR\u00DC\u00DFE C:\\PFAD");
  Platform::CharLowerW(text.data());
  EXPECT_EQ(text, u"gr\u00FC\u00DFe c:\\pfad");
}

}  // namespace
