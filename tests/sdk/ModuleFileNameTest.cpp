#include "sdk/ModuleFileName.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempFolder.h"

namespace {

// Linked into this program, the kit's module is the program itself; whatever the string held
// is replaced by the whole name.
TEST(ModuleFileName, GivesTheFullNameOfTheKitsModule) {
  const std::u16string expected = TestSupport::Wide(std::filesystem::read_symlink("/proc/self/exe").string());
  Z::WString name = u"left over from before, long enough to need a block of its own";
  EXPECT_EQ(Z::Debug::GetModuleFileNameString(name), 0u);
  EXPECT_EQ(std::u16string(name.begin(), name.end()), expected);
}

}  // namespace
