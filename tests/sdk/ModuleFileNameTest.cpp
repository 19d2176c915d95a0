#include "sdk/ModuleFileName.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/HeapFaults.h"
#include "platform/Modules.h"
#include "sdk/ZMem.h"
#include "tests/support/TempFolder.h"

namespace {

// The test program's own path, as the system names it (the kit's module is the program here).
std::u16string ProgramPath() {
#if defined(_WIN32)
  char16_t buffer[32768];
  const uint32_t length = Platform::GetModuleFileNameW(nullptr, buffer, 32768);
  return std::u16string(buffer, length);
#else
  return TestSupport::Wide(std::filesystem::read_symlink("/proc/self/exe").string());
#endif
}

// Linked into this program, the kit's module is the program itself; whatever the string held
// is replaced by the whole name.
TEST(ModuleFileName, GivesTheFullNameOfTheKitsModule) {
  const std::u16string expected = ProgramPath();
  Z::WString name = u"left over from before, long enough to need a block of its own";
  EXPECT_EQ(Z::Debug::GetModuleFileNameString(name), 0u);
  EXPECT_EQ(std::u16string(name.begin(), name.end()), expected);
}

// Without a name buffer on GENHEAP there is no name, and the string keeps what it held.
TEST(ModuleFileName, LeavesTheStringAloneWithoutABuffer) {
  const Platform::HANDLE genHeap = Z::ZMem::Heap(Z::ZMem::kGenHeap).heap;
  ASSERT_NE(genHeap, nullptr);
  Z::WString name = u"kept";
  Platform::HeapFaults::FailAllocationsWhen(
      [genHeap](Platform::HANDLE heap, size_t) { return heap == genHeap; });
  EXPECT_EQ(Z::Debug::GetModuleFileNameString(name), 0u);
  const uint64_t injected = Platform::HeapFaults::Injected();
  Platform::HeapFaults::Reset();
  EXPECT_GE(injected, 1u);
  EXPECT_EQ(std::u16string(name.begin(), name.end()), u"kept");
}

}  // namespace
