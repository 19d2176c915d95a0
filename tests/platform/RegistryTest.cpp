/*
 * Exercises the emulated registry through the Windows-style Reg calls and through the store class
 * beneath them. A fixture test points the process-wide store at a temporary folder, writes through
 * the calls, and reads back through the same calls, through a second Registry opened on the same
 * folder, or from the raw hive file. The calls work on the shared instance, so its root has to be
 * switched before a test writes and put back afterwards. Reopening the folder, by a new Registry
 * or by SetRoot, stands in for a restart of the process. The last test does without the fixture
 * and talks to a store object directly.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/emu/Registry.h"
#include "tests/support/Environment.h"
#include "tests/support/TempFolder.h"

namespace Platform {
namespace {

using Emu::Hive;
using Emu::Registry;

// Creating this key also creates its parents Quorvant and ZSDK, which the enumeration and deletion
// tests count on.
const char16_t kDebugKey[] = u"SOFTWARE\\Quorvant\\ZSDK\\Debug";

// Gives the UTF-16 units as raw bytes in host order, two per unit, and adds no terminator: u"abc"
// becomes 6 bytes. A caller that wants the terminator stored has to include it in the view, which
// is how a test can also store a string without one.
std::vector<uint8_t> Bytes(std::u16string_view text) {
  std::vector<uint8_t> out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// Every test runs on a store of its own.
class RegistryTest : public ::testing::Test {
 protected:
  // The old root is kept because the shared instance outlives the test. The folder is a member and
  // so already exists when SetUp runs.
  void SetUp() override {
    saved_ = Registry::Instance().Root();
    Registry::Instance().SetRoot(root.Path().string());
  }
  // Runs before the fixture's members are destroyed, so the store has left the folder by the time
  // root goes away.
  void TearDown() override { Registry::Instance().SetRoot(saved_); }

  // Creates the key and sets one value through the Windows calls.
  void Set(const char16_t* key, const char16_t* name, uint32_t type, const std::vector<uint8_t>& data) {
    // An ASSERT that fails here leaves only this helper, not the test that called it, so the
    // test's own later checks still run.
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(kHKeyLocalMachine, key, 0, nullptr, 0, kKeyWrite, nullptr, &h, nullptr), 0u);
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, data.data(), static_cast<uint32_t>(data.size())), 0u);
    RegCloseKey(h);
  }
  // The four bytes are copied in host order; on a little-endian host 1 is stored as 1, 0, 0, 0,
  // which is what the reopen test expects to find.
  void SetDword(const char16_t* key, const char16_t* name, uint32_t v) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &v, 4);
    Set(key, name, kRegDword, data);
  }
  // Hands back the status instead of checking it, so tests can use it for refusals too. The flag
  // admits only values stored as a DWORD.
  uint32_t GetDword(const char16_t* key, const char16_t* name, uint32_t* out) {
    uint32_t size = 4;
    return RegGetValueW(kHKeyLocalMachine, key, name, kRrfRtRegDword, nullptr, out, &size);
  }

  // Protected rather than private because each TEST_F body is a class derived from the fixture and
  // uses the folder itself.
  TestSupport::TempFolder root;

 private:
  std::string saved_;
};

// Stores one value of each of five types, then looks at them from a second store and from a
// reloaded first one.
TEST_F(RegistryTest, ValuesSurviveAReopenOfTheStore) {
  SetDword(kDebugKey, u"enabled", 1);
  // The explicit count of 5 keeps the terminator. Without it the string would be built only up to
  // the first NUL and hold 4 units.
  Set(kDebugKey, u"name", kRegSz, Bytes(std::u16string(u"zsdk\0", 5)));
  // Six units: "a" and "bc", each with its NUL, and one more NUL that ends the list.
  Set(u"SOFTWARE\\Quorvant\\ZSDK", u"cdb", kRegMultiSz, Bytes(std::u16string(u"a\0bc\0\0", 6)));
  Set(u"SOFTWARE\\Quorvant\\ZSDK", u"zclv", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8});
  Set(u"SYSTEM\\CurrentControlSet\\Services\\sxflt\\Parameters", u"sxsn", kRegBinary, {0, 255, 0});

  // A second copy of the store, as the library a test loads would have.
  Registry other(root.Path().string());
  Emu::RegistryValue v;
  // Key and value are asked for in another case than they were written in, so this checks the
  // lookup as well as the stored data.
  ASSERT_EQ(other.GetValue(Hive::LocalMachine, u"software\\quorvant\\zsdk\\debug", u"ENABLED", v), 0u);
  EXPECT_EQ(v.type, kRegDword);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 0, 0, 0}));
  ASSERT_EQ(other.GetValue(Hive::LocalMachine, u"SOFTWARE\\Quorvant\\ZSDK", u"zclv", v), 0u);
  EXPECT_EQ(v.type, kRegQword);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(other.GetValue(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\sxflt\\Parameters",
                           u"sxsn", v), 0u);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{0, 255, 0}));
  // The key was written under LocalMachine only. Asked directly, the store answers
  // kErrorKeyDeleted for a key that is not there, while RegGetValueW reports a missing key as
  // kErrorFileNotFound (see the table in TypeRestrictions).
  EXPECT_EQ(other.GetValue(Hive::CurrentUser, u"SOFTWARE\\Quorvant\\ZSDK", u"cdb", v), kErrorKeyDeleted);

  // Its writes reach this copy at once.
  const uint8_t two[4] = {2, 0, 0, 0};
  // The two stores are given nothing in common but the folder, so the read that follows has to
  // notice a write it did not make itself.
  ASSERT_EQ(other.SetValue(Hive::LocalMachine, kDebugKey, u"level", kRegDword, two, 4), 0u);
  uint32_t level = 0;
  EXPECT_EQ(GetDword(kDebugKey, u"level", &level), 0u);
  EXPECT_EQ(level, 2u);

  // And a fresh start of the process's own store reads them from the files.
  Registry::Instance().SetRoot(root.Path().string());
  uint32_t enabled = 0;
  EXPECT_EQ(GetDword(kDebugKey, u"Enabled", &enabled), 0u);
  EXPECT_EQ(enabled, 1u);
}

// A write goes to a temporary file first and is renamed over the hive, so a leftover of that name
// must neither be read nor block the next write.
TEST_F(RegistryTest, LeftoverTemporaryFileIsIgnored) {
  SetDword(kDebugKey, u"enabled", 1);
  // A write that died before its rename leaves its half-written file behind.
  std::ofstream(root / "HKLM.hive.tmp", std::ios::binary) << "ZSDKHIVE\x01garbage";
  // The reload has to take HKLM.hive and pass over the leftover, although the leftover starts like
  // a hive.
  Registry::Instance().SetRoot(root.Path().string());
  uint32_t v = 0;
  EXPECT_EQ(GetDword(kDebugKey, u"enabled", &v), 0u);
  EXPECT_EQ(v, 1u);
  // This write needs the temporary name again. Afterwards the new value must be in the hive and
  // the leftover gone.
  SetDword(kDebugKey, u"enabled", 7);
  Registry other(root.Path().string());
  Emu::RegistryValue value;
  ASSERT_EQ(other.GetValue(Hive::LocalMachine, kDebugKey, u"enabled", value), 0u);
  // The first byte is the lowest one, so it alone carries the 7.
  EXPECT_EQ(value.data[0], 7);
  EXPECT_FALSE(root.Exists("HKLM.hive.tmp"));
}

// Puts several kinds of damage in place of the hive in turn. Opening, reading and writing must all
// report corruption, and the file must keep its bytes, so that a damaged hive is not replaced by a
// new one holding just the latest write.
TEST_F(RegistryTest, DamagedHiveIsRefusedAndLeftAlone) {
  SetDword(kDebugKey, u"enabled", 1);
  Set(kDebugKey, u"output", kRegSz, Bytes(u"file"));
  // Taken after both writes, so the undamaged copy holds two values.
  const std::string good = root.Read("HKLM.hive");
  std::string flipped = good;
  // XOR with 0x40 flips one bit of the middle byte and leaves the length as it was, so this damage
  // cannot be told from the file size.
  flipped[flipped.size() / 2] ^= 0x40;
  const std::string damaged[] = {
      good.substr(0, good.size() - 3),  // cut short
      flipped,                          // one bit changed
      good + "x",                       // trailing bytes
      "ZSDKHIVE",                       // header only
      std::string(64, '\xff'),
  };
  for (const std::string& bytes : damaged) {
    std::ofstream(root / "HKLM.hive", std::ios::binary | std::ios::trunc) << bytes;
    // Setting the same path again makes the store read the replaced file instead of answering from
    // what it had loaded before.
    Registry::Instance().SetRoot(root.Path().string());
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(kHKeyLocalMachine, kDebugKey, 0, kKeyRead, &h), kErrorRegistryCorrupt);
    uint32_t v = 0;
    EXPECT_EQ(GetDword(kDebugKey, u"enabled", &v), kErrorRegistryCorrupt);
    const uint32_t one = 1;
    EXPECT_EQ(RegSetKeyValueW(kHKeyLocalMachine, kDebugKey, u"enabled", kRegDword, &one, 4),
              kErrorRegistryCorrupt);
    // Compared after the refused write, which is the call that could have changed the file.
    EXPECT_EQ(root.Read("HKLM.hive"), bytes);
    // The other hive is a file of its own and keeps working.
    EXPECT_EQ(RegSetKeyValueW(kHKeyCurrentUser, kDebugKey, u"enabled", kRegDword, &one, 4), 0u);
  }
}

// Runs a table of values and type flags through RegGetValueW. The type is checked against the
// flags first and the size after that, which is why a wrong type and a wrong size give different
// errors.
TEST_F(RegistryTest, TypeRestrictions) {
  SetDword(kDebugKey, u"dword", 5);
  Set(kDebugKey, u"text", kRegSz, Bytes(std::u16string(u"1\0", 2)));
  Set(kDebugKey, u"bin4", kRegBinary, {9, 0, 0, 0});
  Set(kDebugKey, u"bin3", kRegBinary, {9, 0, 0});
  // The store keeps type and data as given, so a DWORD of two bytes can be written, and the
  // mismatch shows only when it is read.
  Set(kDebugKey, u"short", kRegDword, {1, 0});
  Set(kDebugKey, u"q", kRegQword, {1, 0, 0, 0, 0, 0, 0, 0});
  // One read and the status it must return, where 0 is success.
  struct Case {
    const char16_t* key;
    const char16_t* name;
    uint32_t flags;
    uint32_t error;
  };
  // kRrfRtRegDword admits only the DWORD type, while kRrfRtDword also admits binary data of four
  // bytes. So bin4 passes with the second and is an unsupported type with the first, and bin3
  // passes the type check of the second but fails on its 3 bytes. Flags of 0 name no type and are
  // refused. kRrfRtRegExpandSz needs kRrfNoExpand beside it; without that the call is refused
  // before the stored type counts.
  const Case cases[] = {
      {kDebugKey, u"dword", kRrfRtRegDword, 0},
      {kDebugKey, u"DWORD", kRrfRtDword, 0},
      {kDebugKey, u"text", kRrfRtRegDword, kErrorUnsupportedType},  // a "1" string is no switch
      {kDebugKey, u"q", kRrfRtRegDword, kErrorUnsupportedType},
      {kDebugKey, u"q", kRrfRtQword, 0},
      {kDebugKey, u"bin4", kRrfRtDword, 0},
      {kDebugKey, u"bin4", kRrfRtRegDword, kErrorUnsupportedType},
      {kDebugKey, u"bin3", kRrfRtDword, kErrorDatatypeMismatch},
      {kDebugKey, u"short", kRrfRtRegDword, kErrorDatatypeMismatch},
      {kDebugKey, u"dword", kRrfRtAny, 0},
      {kDebugKey, u"missing", kRrfRtRegDword, kErrorFileNotFound},
      {u"SOFTWARE\\Quorvant\\Nothing", u"dword", kRrfRtRegDword, kErrorFileNotFound},
      {kDebugKey, u"dword", 0, kErrorInvalidParameter},
      {kDebugKey, u"text", kRrfRtRegExpandSz, kErrorInvalidParameter},
      {kDebugKey, u"text", kRrfRtRegExpandSz | kRrfNoExpand, kErrorUnsupportedType},
  };
  for (const Case& c : cases) {
    // Sixteen bytes hold the largest value here, the 8-byte QWORD, so a lack of room cannot hide
    // the error a row is about.
    uint8_t buffer[16] = {0xAA};
    uint32_t size = sizeof buffer;
    EXPECT_EQ(RegGetValueW(kHKeyLocalMachine, c.key, c.name, c.flags, nullptr, buffer, &size), c.error)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) << " " << c.flags;
  }
  // Starts with a non-zero pattern, so the zero checked below can only have been written by the
  // failing call.
  uint32_t buffer = 0xAAAAAAAA, size = 4;
  EXPECT_EQ(RegGetValueW(kHKeyLocalMachine, kDebugKey, u"text", kRrfRtRegDword | kRrfZeroOnFailure,
                         nullptr, &buffer, &size), kErrorUnsupportedType);
  EXPECT_EQ(buffer, 0u);
}

TEST_F(RegistryTest, BufferSizesAndTerminators) {
  // A multi-string longer than the 64 bytes a first read offers.
  std::u16string names;
  // Each name takes 10 units with its NUL. Six of them and the closing NUL make 61 units, or 122
  // bytes.
  for (int i = 0; i < 6; ++i) names += u"database" + std::u16string(1, u'0' + i) + u'\0';
  names += u'\0';
  Set(u"SOFTWARE\\Quorvant\\ZSDK", u"cdb", kRegMultiSz, Bytes(names));
  uint8_t small[64];
  uint32_t size = sizeof small, type = 0;
  EXPECT_EQ(RegGetValueW(kHKeyLocalMachine, u"SOFTWARE\\Quorvant\\ZSDK", u"cdb", kRrfRtRegMultiSz,
                         &type, small, &size), kErrorMoreData);
  // A refusal for lack of room still reports the full size, 122, so the caller can allocate
  // exactly that much and ask again.
  EXPECT_EQ(size, names.size() * 2);
  std::vector<uint8_t> big(size);
  EXPECT_EQ(RegGetValueW(kHKeyLocalMachine, u"SOFTWARE\\Quorvant\\ZSDK", u"cdb", kRrfRtRegMultiSz,
                         &type, big.data(), &size), 0u);
  EXPECT_EQ(type, kRegMultiSz);
  EXPECT_EQ(big, Bytes(names));

  // A string stored without its terminator: RegGetValueW adds it, RegQueryValueExW does not.
  Set(kDebugKey, u"bare", kRegSz, Bytes(u"abc"));
  // With no buffer the call only reports the size: 6 stored bytes and 2 for the terminator it
  // would add.
  size = 0;
  EXPECT_EQ(RegGetValueW(kHKeyLocalMachine, kDebugKey, u"bare", kRrfRtRegSz, nullptr, nullptr, &size), 0u);
  EXPECT_EQ(size, 8u);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(kHKeyLocalMachine, kDebugKey, 0, kKeyQueryValue, &h), 0u);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(h, u"bare", nullptr, &type, nullptr, &size), 0u);
  EXPECT_EQ(type, kRegSz);
  // The raw size, three units of two bytes. A caller of RegQueryValueExW has to be ready for text
  // that does not end in NUL.
  EXPECT_EQ(size, 6u);
  uint8_t two[2];
  size = sizeof two;
  EXPECT_EQ(RegQueryValueExW(h, u"bare", nullptr, nullptr, two, &size), kErrorMoreData);
  EXPECT_EQ(size, 6u);
  // A buffer without a size is refused, since the call could not know how much room there is.
  EXPECT_EQ(RegQueryValueExW(h, u"bare", nullptr, nullptr, two, nullptr), kErrorInvalidParameter);
  RegCloseKey(h);
}

TEST_F(RegistryTest, ExpandableStringsExpandUnlessAskedNotTo) {
  TestSupport::SetEnv("ZSDK_TEST_FOLDER", "/opt/kit");
  // The second name is not set in the environment, and a reference that cannot be resolved stays
  // in the text as written.
  std::u16string raw = u"%ZSDK_TEST_FOLDER%\\logs %NOT_SET_ANYWHERE%";
  raw.push_back(u'\0');
  Set(kDebugKey, u"path", kRegExpandSz, Bytes(raw));
  char16_t text[64];
  // Sizes are counted in bytes here, so 64 units make 128. The call stores its result length in
  // the same variable, which is why it is set again before the second read.
  uint32_t size = sizeof text, type = 0;
  // The value is stored as an expandable string but asked for as a plain one. Expansion turns it
  // into plain text, so the filter matches and kRegSz is the type reported.
  ASSERT_EQ(RegGetValueW(kHKeyLocalMachine, kDebugKey, u"path", kRrfRtRegSz, &type, text, &size), 0u);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(std::u16string(text), u"/opt/kit\\logs %NOT_SET_ANYWHERE%");
  size = sizeof text;
  // Without expansion the value keeps its stored type, so now the filter has to name the
  // expandable one.
  ASSERT_EQ(RegGetValueW(kHKeyLocalMachine, kDebugKey, u"path", kRrfRtRegExpandSz | kRrfNoExpand, &type,
                         text, &size), 0u);
  EXPECT_EQ(type, kRegExpandSz);
  EXPECT_EQ(std::u16string(text), raw.substr(0, raw.size() - 1));
  TestSupport::UnsetEnv("ZSDK_TEST_FOLDER");
}

// Names match in any case, while a key or value keeps the spelling it was first created with.
TEST_F(RegistryTest, KeysAndValuesAreFoundWithoutCaseAndKeepTheirOwn) {
  HKEY h = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(kHKeyLocalMachine, kDebugKey, 0, nullptr, 0, kKeyAllAccess, nullptr, &h,
                            &disposition), 0u);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  RegCloseKey(h);
  // Another case and a trailing backslash still lead to the same key, so it is opened and not
  // created a second time.
  ASSERT_EQ(RegCreateKeyExW(kHKeyLocalMachine, u"software\\QUORVANT\\zsdk\\debug\\", 0, nullptr, 0,
                            kKeyAllAccess, nullptr, &h, &disposition), 0u);
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  const uint32_t one = 1;
  ASSERT_EQ(RegSetValueExW(h, u"Enabled", 0, kRegDword, reinterpret_cast<const uint8_t*>(&one), 4), 0u);
  ASSERT_EQ(RegSetValueExW(h, u"ENABLED", 0, kRegDword, reinterpret_cast<const uint8_t*>(&one), 4), 0u);
  ASSERT_EQ(RegCreateKeyExW(h, u"Log", 0, nullptr, 0, kKeyAllAccess, nullptr, nullptr, nullptr),
            kErrorInvalidParameter);
  // The subkey lies beside the value Enabled. The enumeration of values below must not count it.
  HKEY log = nullptr;
  ASSERT_EQ(RegCreateKeyExW(h, u"Log", 0, nullptr, 0, kKeyAllAccess, nullptr, &log, nullptr), 0u);
  RegCloseKey(log);

  char16_t name[32];
  // Lengths for names are in units, not bytes. On the way in they include room for the terminator,
  // on the way out they do not: "ZSDK" gives 4. The variable has to be set again before each call.
  uint32_t length = 32;
  ASSERT_EQ(RegEnumValueW(h, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(std::u16string(name), u"Enabled");  // one value, with the first spelling
  length = 32;
  EXPECT_EQ(RegEnumValueW(h, 1, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorNoMoreItems);
  HKEY quorvant = nullptr;
  ASSERT_EQ(RegOpenKeyExW(kHKeyLocalMachine, u"SOFTWARE\\quorvant", 0, kKeyRead, &quorvant), 0u);
  length = 32;
  ASSERT_EQ(RegEnumKeyExW(quorvant, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(std::u16string(name), u"ZSDK");
  EXPECT_EQ(length, 4u);
  length = 4;  // no room for the terminator
  EXPECT_EQ(RegEnumKeyExW(quorvant, 0, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorMoreData);
  length = 32;
  EXPECT_EQ(RegEnumKeyExW(quorvant, 1, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorNoMoreItems);
  RegCloseKey(quorvant);
  RegCloseKey(h);
}

TEST_F(RegistryTest, RefusalsCarryWindowsNumbers) {
  SetDword(kDebugKey, u"enabled", 1);
  HKEY readOnly = nullptr;
  // Opened for queries only, so setting, deleting and creating through this handle must be refused
  // even though the key itself exists.
  ASSERT_EQ(RegOpenKeyExW(kHKeyLocalMachine, kDebugKey, 0, kKeyQueryValue, &readOnly), 0u);
  const uint8_t zero[4] = {};
  EXPECT_EQ(RegSetValueExW(readOnly, u"enabled", 0, kRegDword, zero, 4), kErrorAccessDenied);
  EXPECT_EQ(RegDeleteValueW(readOnly, u"enabled"), kErrorAccessDenied);
  // The handle is also the place for the result. It must survive the refusal, because the next
  // line closes it.
  EXPECT_EQ(RegCreateKeyExW(readOnly, u"Sub", 0, nullptr, 0, kKeyRead, nullptr, &readOnly, nullptr),
            kErrorAccessDenied);
  RegCloseKey(readOnly);
  EXPECT_EQ(RegCloseKey(readOnly), kErrorInvalidHandle);
  EXPECT_EQ(RegSetValueExW(readOnly, u"x", 0, kRegDword, zero, 4), kErrorInvalidHandle);

  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(kHKeyLocalMachine, u"SOFTWARE\\Missing", 0, kKeyRead, &h), kErrorFileNotFound);
  EXPECT_EQ(h, nullptr);
  // Two backslashes in a row leave an empty name in the middle of the path, which is refused,
  // unlike the single trailing one accepted in the test above.
  EXPECT_EQ(RegOpenKeyExW(kHKeyLocalMachine, u"SOFTWARE\\\\Quorvant", 0, kKeyRead, &h), kErrorInvalidParameter);
  EXPECT_EQ(RegOpenKeyExW(kHKeyLocalMachine, kDebugKey, 0, kKeyRead, nullptr), kErrorInvalidParameter);
  EXPECT_EQ(RegSetValueExW(kHKeyLocalMachine, u"x", 0, kRegDword, nullptr, 4), kErrorInvalidParameter);

  EXPECT_EQ(RegDeleteKeyW(kHKeyLocalMachine, u"SOFTWARE\\Quorvant\\ZSDK"), kErrorAccessDenied);  // has Debug
  EXPECT_EQ(RegDeleteKeyW(kHKeyLocalMachine, u"SOFTWARE\\Quorvant\\ZSDK\\None"), kErrorFileNotFound);
  EXPECT_EQ(RegDeleteKeyValueW(kHKeyLocalMachine, kDebugKey, u"none"), kErrorFileNotFound);
  // Removes the value and leaves its key, which is opened again below.
  EXPECT_EQ(RegDeleteKeyValueW(kHKeyLocalMachine, kDebugKey, u"enabled"), 0u);
  uint32_t v = 0;
  EXPECT_EQ(GetDword(kDebugKey, u"enabled", &v), kErrorFileNotFound);

  // A handle outlives the key it opened.
  ASSERT_EQ(RegOpenKeyExW(kHKeyLocalMachine, kDebugKey, 0, kKeyAllAccess, &h), 0u);
  ASSERT_EQ(RegDeleteKeyW(kHKeyLocalMachine, kDebugKey), 0u);
  // The handle itself is still valid after the deletion, so the error is kErrorKeyDeleted and not
  // kErrorInvalidHandle, and it still has to be closed.
  EXPECT_EQ(RegSetValueExW(h, u"x", 0, kRegDword, zero, 4), kErrorKeyDeleted);
  uint32_t size = 4;
  EXPECT_EQ(RegQueryValueExW(h, u"x", nullptr, nullptr, reinterpret_cast<uint8_t*>(&v), &size), kErrorKeyDeleted);
  RegCloseKey(h);
}

// Creating A\B creates A as well, and only in the hive that was named. Lookups ignore case here
// just as they do through the Windows calls.
TEST(RegistryInMemory, StoreWithoutRootKeepsValuesInMemory) {
  Registry store("");
  const uint8_t data[4] = {3, 0, 0, 0};
  bool created = false;
  ASSERT_EQ(store.CreateKey(Hive::CurrentUser, u"A\\B", &created), 0u);
  EXPECT_TRUE(created);
  ASSERT_EQ(store.SetValue(Hive::CurrentUser, u"a\\b", u"v", kRegDword, data, 4), 0u);
  Emu::RegistryValue v;
  ASSERT_EQ(store.GetValue(Hive::CurrentUser, u"A\\B", u"V", v), 0u);
  EXPECT_EQ(v.data[0], 3);
  EXPECT_EQ(store.KeyExists(Hive::CurrentUser, u"A"), 0u);
  EXPECT_EQ(store.KeyExists(Hive::LocalMachine, u"A"), kErrorFileNotFound);
}

}  // namespace
}  // namespace Platform
