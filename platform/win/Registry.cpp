/*
 * Passes the kit's registry calls to the system, converting keys through Native. While a test
 * store is in use, Native turns the two root keys into private keys below HKEY_CURRENT_USER, so
 * the same calls work on the store instead; keys opened below them are ordinary system handles and
 * pass unchanged. UseRegistryStore switches stores, and the mutex in the store guards the switch
 * against the lookup. Errors come back as return codes, not through the last error.
 */
#include "platform/Registry.h"

#include <mutex>

#include "platform/CallFaults.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

constexpr wchar_t kTestKeys[] = L"Software\\ZSDK-Tests";

// The system's HKEY_CURRENT_USER (its macro names this namespace's HKEY here).
::HKEY SystemCurrentUser() { return reinterpret_cast<::HKEY>(kHKeyCurrentUser); }

// A test's private store: the keys the two roots stand for while it is in use.
struct TestStore {
  std::mutex mutex;
  // Handed back by the next UseRegistryStore; empty while the roots are the real ones.
  std::string name;
  std::wstring path;  // below HKEY_CURRENT_USER
  ::HKEY localMachine = nullptr;
  ::HKEY currentUser = nullptr;
};

TestStore& Store() {
  static auto* store = new TestStore();  // keys may be used from late destructors
  return *store;
}

// A store name as one key name: the separators of a folder path cannot stand in one.
std::wstring KeyName(const std::string& store) {
  std::wstring name;
  for (const char c : store) {
    // C:\t/a becomes C__t_a. Going through unsigned char keeps a byte such as 0xC3 at 0x00C3; a
    // signed char would widen to 0xFFC3.
    name += (c == '\\' || c == '/' || c == ':') ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return name;
}

// The kit's root keys carry the system's numbers, so a key converts by value; while a test
// store is in use the roots stand for its keys.
::HKEY Native(HKEY key) {
  if (key == kHKeyLocalMachine || key == kHKeyCurrentUser) {
    TestStore& store = Store();
    // The lock covers only this lookup, not the use of the key it returns, so stores must not be
    // switched while another thread is in a registry call on a root.
    std::lock_guard<std::mutex> lock(store.mutex);
    if (store.localMachine != nullptr) return key == kHKeyLocalMachine ? store.localMachine : store.currentUser;
  }
  return reinterpret_cast<::HKEY>(key);
}
// DWORD is a distinct type of the same 32 bits, so the system writes straight into the caller's
// variable; null stays null.
DWORD* Dword(uint32_t* value) { return reinterpret_cast<DWORD*>(value); }

}  // namespace

uint32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, char16_t* keyClass,
                         uint32_t options, uint32_t desiredAccess, const void* security,
                         HKEY* result, uint32_t* disposition) {
  if (result == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Checked after *result is cleared, so an injected failure leaves no old key behind.
  if (const uint32_t error = CallFaults::Check("RegCreateKeyExW")) return error;
  return ::RegCreateKeyExW(Native(key), Win::W(subKey), reserved, Win::W(keyClass), options, desiredAccess,
                           static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(security)),
                           reinterpret_cast<::HKEY*>(result), Dword(disposition));
}

uint32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, uint32_t desiredAccess,
                       HKEY* result) {
  return ::RegOpenKeyExW(Native(key), Win::W(subKey), options, desiredAccess, reinterpret_cast<::HKEY*>(result));
}

// The roots close without effect, also while they stand for a test store's keys.
uint32_t RegCloseKey(HKEY key) {
  // Without this test Native would hand over the store's own key, and closing it would break later
  // calls on that root.
  if (key == kHKeyLocalMachine || key == kHKeyCurrentUser) return ERROR_SUCCESS;
  return ::RegCloseKey(Native(key));
}

std::string TestHooks::UseRegistryStore(const std::string& name) {
  TestStore& store = Store();
  std::lock_guard<std::mutex> lock(store.mutex);
  std::string previous = store.name;
  // Leaving a store deletes its contents, even when the same name is chosen again, so going back
  // to the returned name gives an empty store. The system functions are called directly here
  // because Native would lock the mutex again, and it is not recursive.
  if (store.localMachine != nullptr) {
    ::RegCloseKey(store.localMachine);
    ::RegCloseKey(store.currentUser);
    ::RegDeleteTreeW(SystemCurrentUser(), store.path.c_str());
    store.localMachine = store.currentUser = nullptr;
  }
  store.name = name;
  // An empty name ends the redirection: the handles are null by now, so Native passes the real
  // roots.
  if (name.empty()) return previous;
  // Whatever a run that never switched back left under this name is deleted before the two keys
  // are made.
  store.path = std::wstring(kTestKeys) + L"\\" + KeyName(name);
  ::RegDeleteTreeW(SystemCurrentUser(), store.path.c_str());
  const std::wstring machine = store.path + L"\\HKLM", user = store.path + L"\\HKCU";
  ::RegCreateKeyExW(SystemCurrentUser(), machine.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &store.localMachine, nullptr);
  ::RegCreateKeyExW(SystemCurrentUser(), user.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &store.currentUser,
                    nullptr);
  return previous;
}

uint32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                        const uint8_t* data, uint32_t size) {
  return ::RegSetValueExW(Native(key), Win::W(valueName), reserved, type, data, size);
}

uint32_t RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t type,
                         const void* data, uint32_t size) {
  if (data == nullptr && size > 0) return ERROR_INVALID_PARAMETER;
  if (const uint32_t error = CallFaults::Check("RegSetKeyValueW")) return error;
  return ::RegSetKeyValueW(Native(key), Win::W(subKey), Win::W(valueName), type, data, size);
}

uint32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                          uint8_t* data, uint32_t* size) {
  return ::RegQueryValueExW(Native(key), Win::W(valueName), Dword(reserved), Dword(type), data, Dword(size));
}

uint32_t RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* size) {
  return ::RegGetValueW(Native(key), Win::W(subKey), Win::W(valueName), flags, Dword(type), data, Dword(size));
}

uint32_t RegDeleteValueW(HKEY key, const char16_t* valueName) {
  return ::RegDeleteValueW(Native(key), Win::W(valueName));
}

uint32_t RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) {
  return ::RegDeleteKeyValueW(Native(key), Win::W(subKey), Win::W(valueName));
}

uint32_t RegDeleteKeyW(HKEY key, const char16_t* subKey) { return ::RegDeleteKeyW(Native(key), Win::W(subKey)); }

uint32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, char16_t* keyClass, uint32_t* classLength,
                       void* lastWriteTime) {
  // nameLength counts characters and is overwritten with the length found, without the terminator,
  // so a loop must reset it before each index.
  return ::RegEnumKeyExW(Native(key), index, Win::W(name), Dword(nameLength), Dword(reserved), Win::W(keyClass),
                         Dword(classLength), static_cast<::FILETIME*>(lastWriteTime));
}

uint32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size) {
  // The name's length counts characters, but size counts bytes.
  return ::RegEnumValueW(Native(key), index, Win::W(name), Dword(nameLength), Dword(reserved), Dword(type), data,
                         Dword(size));
}

}  // namespace Platform
