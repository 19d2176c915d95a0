/*
 * Runs the module calls against a real shared library, the running program and an emulated system
 * DLL, checking both the handles they give and the last-error numbers they leave. Load, lookup and
 * free all work on one handle, so a test that loads the library must also free it once, or a
 * reference stays behind for the tests after it. Several checks set the last error first, so that
 * a number left by an earlier call cannot satisfy them.
 */
#include "platform/Modules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/LastError.h"
#include "platform/emu/SystemModules.h"
#include "platform/emu/Text.h"
#include "tests/support/TempFolder.h"

namespace Platform {
namespace {

using TestSupport::Wide;

const std::string kLibrary = std::string(ZSDK_OUT_DIR) + "/libzsdk.so";

// Takes as many characters as the call reports, so a result of 0 becomes an empty string. A path
// of 4096 characters or more would come back cut, with its terminator counted in.
std::u16string FileName(HMODULE module) {
  char16_t buffer[4096];
  const uint32_t n = GetModuleFileNameW(module, buffer, 4096);
  return std::u16string(buffer, n);
}

TEST(Modules, LoadsTheKitLibraryAndFindsOnlyItsOwnExports) {
  // A path with a "." in it comes back made canonical.
  const HMODULE kit = LoadLibraryW(Wide(std::string(ZSDK_OUT_DIR) + "/./libzsdk.so").c_str());
  ASSERT_NE(kit, nullptr);
  using Entry = void* (*)(const char*);
  const auto entry = reinterpret_cast<Entry>(GetProcAddress(kit, "Z_GetObject"));
  ASSERT_NE(entry, nullptr);
  // Calling the pointer shows that it leads to working code and is not merely non-null.
  EXPECT_EQ(entry("Z.No.Such.Class"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kit, "Z_NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorProcNotFound);
  // The library imports malloc, but it is no export of its own.
  EXPECT_EQ(GetProcAddress(kit, "malloc"), nullptr);
  EXPECT_EQ(GetProcAddress(kit, nullptr), nullptr);
  EXPECT_EQ(FileName(kit), Wide(std::filesystem::canonical(kLibrary).string()));
  EXPECT_EQ(GetModuleHandleW(u"libzsdk.so"), kit);

  HMODULE byAddress = nullptr;
  // The flag for an unchanged reference count means this lookup adds no reference, so the single
  // FreeLibrary below still balances the single load.
  ASSERT_TRUE(GetModuleHandleExW(kGetModuleHandleExFlagFromAddress | kGetModuleHandleExFlagUnchangedRefcount,
                                 reinterpret_cast<const void*>(entry), &byAddress));
  EXPECT_EQ(byAddress, kit);
  EXPECT_TRUE(FreeLibrary(kit));
}

TEST(Modules, FailedFreeKeepsTheLibraryLoaded) {
  const HMODULE kit = LoadLibraryW(Wide(kLibrary).c_str());
  ASSERT_NE(kit, nullptr);
  // The injected failure must leave the reference count alone: the export can still be found, and
  // the real free succeeds once zero has ended the injection.
  TestHooks::FailFreeLibrary(kErrorAccessDenied);
  EXPECT_FALSE(FreeLibrary(kit));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  TestHooks::FailFreeLibrary(0);
  EXPECT_NE(GetProcAddress(kit, "Z_GetObject"), nullptr);
  EXPECT_TRUE(FreeLibrary(kit));
  // Ours is released now; freeing again would drop a reference we do not hold.
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(kit));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

TEST(Modules, LoadFailuresCarryWindowsNumbers) {
  TestSupport::TempFolder dir;
  dir.Write("notes.txt", "not a library");
  struct Case {
    std::u16string path;
    uint32_t error;
  };
  // A missing file and a missing folder give the same number, while a file that exists but is no
  // library gives its own. A drive path without a volume counts as a missing module.
  for (const Case& c : {Case{Wide(dir / "missing.so"), kErrorModNotFound},
                        Case{Wide(dir / "no/such/folder/x.so"), kErrorModNotFound},
                        Case{Wide(dir / "notes.txt"), kErrorBadExeFormat},
                        Case{u"Q:\\Plugins\\p.dll", kErrorModNotFound},
                        Case{u"", kErrorInvalidParameter}}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr) << Emu::ToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << Emu::ToUtf8(c.path);
  }
  EXPECT_EQ(GetModuleHandleW(u"libnothing-loaded.so"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "Z_GetObject"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
}

TEST(Modules, ExecutablePathWithWindowsBufferRules) {
  const std::u16string exe = Wide(std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(FileName(nullptr), exe);
  // Statically linked into this program, the kit's own module is the program itself.
  EXPECT_EQ(FileName(GetKitModule()), exe);
  EXPECT_EQ(FileName(GetModuleHandleW(nullptr)), exe);

  const uint32_t length = static_cast<uint32_t>(exe.size());
  // The filler and the 8 spare characters make a write past the stated size visible.
  std::u16string buffer(length + 8, u'#');
  SetLastError(kErrorInsufficientBuffer);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length + 1), length);
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  EXPECT_EQ(buffer.substr(0, length + 1), exe + u'\0');
  // One short: cut, still terminated, the full size answered with 122.
  buffer.assign(length + 8, u'#');
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length), length);
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  // With a path of 20 characters and a size of 20, the buffer holds 19 characters and the
  // terminator, the result is 20, and index 20 keeps its filler.
  EXPECT_EQ(buffer.substr(0, length), exe.substr(0, length - 1) + u'\0');
  EXPECT_EQ(buffer[length], u'#');
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), 0), 0u);
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(FileName(GetModuleHandleW(u"ntdll.dll")), u"C:\\Windows\\System32\\ntdll.dll");
}

}  // namespace
}  // namespace Platform
