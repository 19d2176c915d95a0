/*
 * Answers Windows-shaped registry calls from the emulated store. Apart from the test hook, a call
 * starts by checking its arguments or handle; Lookup turns the handle into a hive, a path and
 * access rights, and calls that take a subkey extend the path with Join. The call then tests the
 * rights that apply and hands hive and path to the shared Registry instance. An open handle holds
 * a path and not the key's contents, so a key can go away while handles to it stay open. Errors
 * are returned as numbers and the last error is not set here.
 */
#include "platform/Registry.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Registry.h"
#include "platform/emu/Text.h"

namespace Platform {
namespace {

using Emu::Hive;
using Emu::Registry;
using Emu::RegistryValue;

// The MAXIMUM_ALLOWED bit of an access mask, which KeyAccess turns into all key rights.
constexpr uint32_t kMaximumAllowed = 0x02000000;
// These limits count UTF-16 units without a terminator: one part between backslashes, the whole
// joined path below the hive, and a value name.
constexpr uint32_t kMaxKeyComponent = 255;
constexpr uint32_t kMaxKeyPath = 32767;
constexpr uint32_t kMaxValueName = 16383;

// An open key: where it is and what its opener may do with it.
class KeyObject : public Emu::KernelObject {
 public:
  // The members are const, so a handle's rights and path stay as they were when it was opened;
  // `access` is expected to have gone through KeyAccess already.
  KeyObject(Hive hive, std::u16string path, uint32_t access)
      : KernelObject(Emu::ObjectKind::Key), hive(hive), path(std::move(path)), access(access) {}
  const Hive hive;
  const std::u16string path;
  const uint32_t access;
};

// A copy of what a handle stands for, so that the predefined roots, which have no KeyObject, and
// opened keys go through the same code. An empty path is the hive's root.
struct KeyRef {
  Hive hive = Hive::LocalMachine;
  std::u16string path;
  uint32_t access = 0;
};

// What a key handle stands for; 6 for one that is not open.
uint32_t Lookup(HKEY key, KeyRef& out) {
  // The two roots are fixed numbers with no entry in the handle table, so they must be recognised
  // before the table is asked. They carry every key right.
  if (key == kHKeyLocalMachine || key == kHKeyCurrentUser) {
    out.hive = key == kHKeyLocalMachine ? Hive::LocalMachine : Hive::CurrentUser;
    out.path.clear();
    out.access = kKeyAllAccess;
    return kErrorSuccess;
  }
  const auto object = Emu::HandleTable::Instance().LookupAs<KeyObject>(key, Emu::ObjectKind::Key);
  if (!object) return kErrorInvalidHandle;
  out.hive = object->hive;
  out.path = object->path;
  out.access = object->access;
  return kErrorSuccess;
}

// Generic and maximum rights become key rights; the 32/64-bit view bits mean nothing here.
uint32_t KeyAccess(uint32_t desired) {
  // Example: 0x80000000 (generic read) adds kKeyRead, and the final mask drops the generic bit,
  // leaving 0x20019. A request for 0 leaves no rights: the handle opens, but calls that test a
  // right on it answer kErrorAccessDenied.
  uint32_t access = desired & ~(kKeyWow6464Key | kKeyWow6432Key);
  if (access & (kMaximumAllowed | 0x10000000)) access |= kKeyAllAccess;       // GENERIC_ALL
  if (access & (0x80000000 | 0x20000000)) access |= kKeyRead;                 // GENERIC_READ, _EXECUTE
  if (access & 0x40000000) access |= kKeyWrite;                               // GENERIC_WRITE
  return access & kKeyAllAccess;
}

// The path of `subKey` below `base`; 87 for empty or overlong components.
uint32_t Join(const std::u16string& base, const char16_t* subKey, std::u16string& out) {
  out = base;
  // No subkey means the base key itself; callers recognise this case by comparing the result with
  // the base path.
  if (!subKey || !*subKey) return kErrorSuccess;
  std::u16string_view rest(subKey);
  // One closing backslash is accepted: "A\B\" gives "A\B". A second one leaves an empty last
  // component and is refused, and so is a lone "\".
  if (rest.back() == u'\\') rest.remove_suffix(1);
  size_t start = 0;
  // With `<=` the loop also sees an empty component at the very end: for "A\" it comes round with
  // start 2 and size 2, finds length 0 and fails. After a proper last component start is size + 1,
  // which ends the loop.
  while (start <= rest.size()) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string_view::npos) end = rest.size();
    const size_t length = end - start;
    if (length == 0 || length > kMaxKeyComponent) return kErrorInvalidParameter;
    // Nothing goes before the first component of a root path, so stored paths never start with a
    // backslash.
    if (!out.empty()) out.push_back(u'\\');
    out.append(rest.substr(start, length));
    start = end + 1;
  }
  return out.size() > kMaxKeyPath ? kErrorInvalidParameter : kErrorSuccess;
}

// A value name; null names the default value.
std::u16string_view Name(const char16_t* valueName) {
  // Null and "" both give an empty view, so both reach the store as the default value.
  return valueName ? std::u16string_view(valueName) : std::u16string_view();
}

// The RRF_RT_ bit of a value type, 0 for types without one.
uint32_t TypeBit(uint32_t type) {
  // RegGetValueW tests this bit against the caller's restriction. A type with bit 0 therefore
  // passes only when kRrfRtAny skips the test.
  switch (type) {
    case kRegNone: return kRrfRtRegNone;
    case kRegSz: return kRrfRtRegSz;
    case kRegExpandSz: return kRrfRtRegExpandSz;
    case kRegBinary: return kRrfRtRegBinary;
    case kRegDword: return kRrfRtRegDword;
    case kRegMultiSz: return kRrfRtRegMultiSz;
    case kRegQword: return kRrfRtRegQword;
    default: return 0;
  }
}

// The UTF-16 units of a value.
std::u16string ToText(const std::vector<uint8_t>& data) {
  // An odd last byte is dropped: 5 bytes give 2 units. Copying bytes avoids reading the vector
  // through a pointer of another type.
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

// The bytes of a UTF-16 text.
std::vector<uint8_t> ToBytes(std::u16string_view text) {
  // No terminator is added; a caller that needs one has to put it in the text.
  std::vector<uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// %NAME% becomes the variable's value; names that are not set stay as written.
std::vector<uint8_t> Expand(const std::vector<uint8_t>& data) {
  std::u16string text = ToText(data);
  // Text after the first NUL is not part of the string and is dropped; one terminator is added
  // again at the end.
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    // Without an opening '%' this is npos as well, so the one test below covers both a missing and
    // an unpaired sign, and the rest is copied as it stands.
    const size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    out.append(text, i, open - i);
    const std::string name = Emu::ToUtf8(std::u16string_view(text).substr(open + 1, close - open - 1));
    // "%%" gives an empty name and counts as not set, so both signs stay in the text.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    std::u16string wide;
    if (value && Emu::FromUtf8(value, wide)) {
      // The inserted value is not scanned again, so percent signs inside it stay as they are.
      out += wide;
      i = close + 1;
    } else {
      // Only the text before the closing '%' is copied. With X unset and HOME=/root, "%X%HOME%"
      // first yields "%X", then reads "%HOME%" from the second sign and ends as "%X/root". Since
      // close lies beyond open, the loop still advances.
      out.append(text, open, close - open);
      i = close;  // the closing '%' may open the next name
    }
  }
  out.push_back(u'\0');
  return ToBytes(out);
}

// Strings as RegGetValueW hands them out: terminated, multi-strings with the final empty string.
void Terminate(uint32_t type, std::vector<uint8_t>& data) {
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return;
  // Half a unit at the end would put the terminator off the two-byte boundary: 41 00 42 becomes 41
  // 00 and then 41 00 00 00.
  if (data.size() % 2) data.pop_back();
  // True when the last `units` UTF-16 units are all zero; data shorter than that does not count as
  // terminated.
  auto endsWithNul = [&data](size_t units) {
    if (data.size() < units * 2) return false;
    for (size_t k = 0; k < units * 2; ++k) {
      if (data[data.size() - 1 - k] != 0) return false;
    }
    return true;
  };
  // Empty data gets one NUL here. The size test below keeps an empty multi-string at that single
  // NUL, while an unterminated one-letter multi-string grows from 2 bytes to 4 and then 6.
  if (!endsWithNul(1)) data.insert(data.end(), {0, 0});
  if (type == kRegMultiSz && data.size() > 2 && !endsWithNul(2)) data.insert(data.end(), {0, 0});
}

// A new handle to the key.
HKEY Insert(Hive hive, std::u16string path, uint32_t access) {
  // The table entry made here is the one RegCloseKey removes.
  return static_cast<HKEY>(Emu::HandleTable::Instance().Insert(
      std::make_shared<KeyObject>(hive, std::move(path), access)));
}

}  // namespace

std::string TestHooks::UseRegistryStore(const std::string& store) {
  // Read before SetRoot replaces it, so that a caller can pass it back later to restore the store.
  std::string previous = Registry::Instance().Root();
  Registry::Instance().SetRoot(store);
  return previous;
}

// Class, options and security are ignored. The new handle's rights come from desiredAccess alone
// and are not limited by those of `key`.
uint32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, char16_t* /*keyClass*/,
                         uint32_t /*options*/, uint32_t desiredAccess, const void* /*security*/,
                         HKEY* result, uint32_t* disposition) {
  if (!result || reserved != 0) return kErrorInvalidParameter;
  *result = nullptr;
  // The result is already null here, so an injected fault leaves no stale handle with the caller.
  if (const uint32_t error = CallFaults::Check("RegCreateKeyExW")) return error;
  KeyRef base;
  if (const uint32_t error = Lookup(key, base)) return error;
  std::u16string path;
  if (const uint32_t error = Join(base.path, subKey, path)) return error;
  Registry& registry = Registry::Instance();
  uint32_t error = registry.KeyExists(base.hive, path);
  const bool exists = error == kErrorSuccess;
  // Only "not found" leads on to creation; another store error goes back unchanged. The right to
  // create is asked for only when the key is missing, so opening an existing one needs no right on
  // `key`.
  if (!exists && error != kErrorFileNotFound) return error;
  if (!exists && !(base.access & kKeyCreateSubKey)) return kErrorAccessDenied;
  bool created = false;
  if (!exists && (error = registry.CreateKey(base.hive, path, &created)) != kErrorSuccess) return error;
  // The disposition follows what CreateKey reported and not the earlier existence check.
  if (disposition) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
  *result = Insert(base.hive, std::move(path), KeyAccess(desiredAccess));
  return kErrorSuccess;
}

// The rights of `key` are not consulted. A null or empty subkey gives a second handle to the same
// key, which may carry other rights than the first.
uint32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t /*options*/, uint32_t desiredAccess,
                       HKEY* result) {
  if (!result) return kErrorInvalidParameter;
  *result = nullptr;
  KeyRef base;
  if (const uint32_t error = Lookup(key, base)) return error;
  std::u16string path;
  if (const uint32_t error = Join(base.path, subKey, path)) return error;
  if (const uint32_t error = Registry::Instance().KeyExists(base.hive, path)) return error;
  *result = Insert(base.hive, std::move(path), KeyAccess(desiredAccess));
  return kErrorSuccess;
}

uint32_t RegCloseKey(HKEY key) {
  if (key == kHKeyLocalMachine || key == kHKeyCurrentUser) return kErrorSuccess;
  // Remove is given only the handle, so the kind is checked first; otherwise this call could close
  // a handle that is not a key.
  if (!Emu::HandleTable::Instance().Lookup(key, Emu::ObjectKind::Key)) return kErrorInvalidHandle;
  return Emu::HandleTable::Instance().Remove(key) ? kErrorSuccess : kErrorInvalidHandle;
}

uint32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                        const uint8_t* data, uint32_t size) {
  // Type and size are not compared here: a kRegDword of 3 bytes is passed on to the store, and a
  // restricted RegGetValueW refuses such a value on reading.
  if (reserved != 0 || (!data && size > 0)) return kErrorInvalidParameter;
  if (Name(valueName).size() > kMaxValueName) return kErrorInvalidParameter;
  KeyRef ref;
  if (const uint32_t error = Lookup(key, ref)) return error;
  if (!(ref.access & kKeySetValue)) return kErrorAccessDenied;
  return Registry::Instance().SetValue(ref.hive, ref.path, Name(valueName), type, data, size);
}

uint32_t RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t type,
                         const void* data, uint32_t size) {
  if ((!data && size > 0) || Name(valueName).size() > kMaxValueName) return kErrorInvalidParameter;
  if (const uint32_t error = CallFaults::Check("RegSetKeyValueW")) return error;
  KeyRef base;
  if (const uint32_t error = Lookup(key, base)) return error;
  std::u16string path;
  if (const uint32_t error = Join(base.path, subKey, path)) return error;
  Registry& registry = Registry::Instance();
  // The handle's kKeySetValue right counts only when the value goes into the key itself. For a
  // subkey, kKeyCreateSubKey is needed, and only if the subkey has to be made.
  if (path == base.path) {
    if (!(base.access & kKeySetValue)) return kErrorAccessDenied;
  } else if (const uint32_t exists = registry.KeyExists(base.hive, path); exists != kErrorSuccess) {
    if (exists != kErrorFileNotFound) return exists;
    if (!(base.access & kKeyCreateSubKey)) return kErrorAccessDenied;
    if (const uint32_t error = registry.CreateKey(base.hive, path, nullptr)) return error;
  }
  return registry.SetValue(base.hive, path, Name(valueName), type, static_cast<const uint8_t*>(data), size);
}

uint32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                          uint8_t* data, uint32_t* size) {
  if (reserved || (data && !size)) return kErrorInvalidParameter;
  KeyRef ref;
  if (const uint32_t error = Lookup(key, ref)) return error;
  if (!(ref.access & kKeyQueryValue)) return kErrorAccessDenied;
  RegistryValue value;
  if (const uint32_t error = Registry::Instance().GetValue(ref.hive, ref.path, Name(valueName), value))
    return error;
  const uint32_t needed = static_cast<uint32_t>(value.data.size());
  // The type is written before the buffer is measured, so the caller has it even when the answer
  // is kErrorMoreData.
  if (type) *type = value.type;
  if (data) {
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    // An empty value has no bytes to copy, and its vector may hand out a null pointer, which
    // memcpy must not get.
    if (needed > 0) std::memcpy(data, value.data.data(), needed);
  }
  if (size) *size = needed;
  return kErrorSuccess;
}

uint32_t RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* size) {
  const uint32_t allowed = flags & kRrfRtAny;
  const bool noExpand = flags & kRrfNoExpand;
  if (allowed == 0 || (data && !size)) return kErrorInvalidParameter;
  // Expansion turns kRegExpandSz into kRegSz before the type test, so asking for the unexpanded
  // type makes sense only with kRrfNoExpand. kRrfRtAny is exempt because it restricts nothing.
  if (allowed != kRrfRtAny && (allowed & kRrfRtRegExpandSz) && !noExpand) return kErrorInvalidParameter;
  // Kept from before *size is overwritten, so that `fail` clears the whole buffer the caller
  // described.
  const uint32_t capacity = size ? *size : 0;
  const auto fail = [&](uint32_t error) {
    if ((flags & kRrfZeroOnFailure) && data && capacity > 0) std::memset(data, 0, capacity);
    return error;
  };

  KeyRef base;
  if (const uint32_t error = Lookup(key, base)) return error;
  std::u16string path;
  if (const uint32_t error = Join(base.path, subKey, path)) return error;
  Registry& registry = Registry::Instance();
  if (path == base.path) {
    if (!(base.access & kKeyQueryValue)) return fail(kErrorAccessDenied);
  } else if (const uint32_t error = registry.KeyExists(base.hive, path)) {
    return fail(error);
  }
  RegistryValue value;
  // kErrorKeyDeleted is kept for the key the handle itself stands for. A subkey that reports it,
  // having passed KeyExists above, is simply not found for the caller.
  if (const uint32_t error = registry.GetValue(base.hive, path, Name(valueName), value))
    return fail(error == kErrorKeyDeleted && path != base.path ? kErrorFileNotFound : error);

  // Must come before the type test: an expanded value then passes a kRrfRtRegSz restriction and is
  // reported as kRegSz.
  if (value.type == kRegExpandSz && !noExpand) {
    value.data = Expand(value.data);
    value.type = kRegSz;
  }
  if (allowed != kRrfRtAny) {
    if (!(TypeBit(value.type) & allowed)) return fail(kErrorUnsupportedType);
    const size_t n = value.data.size();
    // Checked only under a restriction; with kRrfRtAny a number of the wrong size is returned as
    // stored.
    if ((value.type == kRegDword && n != 4) || (value.type == kRegQword && n != 8))
      return fail(kErrorDatatypeMismatch);
    // A binary value passes a number restriction only with the number's size.
    if (value.type == kRegBinary && (allowed & (kRrfRtRegDword | kRrfRtRegQword))) {
      // kRrfRtDword (0x18) allows binary and DWORD: a binary value of 4 bytes passes, one of 5
      // gives kErrorDatatypeMismatch. With kRrfRtRegBinary alone, no size is asked for.
      const bool fits = ((allowed & kRrfRtRegDword) && n == 4) || ((allowed & kRrfRtRegQword) && n == 8);
      if (!fits) return fail(kErrorDatatypeMismatch);
    }
  }
  // Done before the size is taken, so `needed` includes the added terminators: "AB" stored in 4
  // bytes without a NUL needs 6.
  Terminate(value.type, value.data);
  const uint32_t needed = static_cast<uint32_t>(value.data.size());
  if (type) *type = value.type;
  if (data) {
    if (capacity < needed) {
      // Called for its clearing of the buffer; the error is returned below, once the needed size
      // has been stored.
      fail(kErrorMoreData);
      *size = needed;
      return kErrorMoreData;
    }
    if (needed > 0) std::memcpy(data, value.data.data(), needed);
  }
  if (size) *size = needed;
  return kErrorSuccess;
}

uint32_t RegDeleteValueW(HKEY key, const char16_t* valueName) {
  KeyRef ref;
  if (const uint32_t error = Lookup(key, ref)) return error;
  if (!(ref.access & kKeySetValue)) return kErrorAccessDenied;
  return Registry::Instance().DeleteValue(ref.hive, ref.path, Name(valueName));
}

uint32_t RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) {
  KeyRef base;
  if (const uint32_t error = Lookup(key, base)) return error;
  std::u16string path;
  if (const uint32_t error = Join(base.path, subKey, path)) return error;
  Registry& registry = Registry::Instance();
  // As when setting, the handle's right matters only for a value of the key itself.
  if (path == base.path && !(base.access & kKeySetValue)) return kErrorAccessDenied;
  if (const uint32_t error = registry.KeyExists(base.hive, path)) return error;
  const uint32_t error = registry.DeleteValue(base.hive, path, Name(valueName));
  // The same translation as in RegGetValueW: only the handle's own key is reported as deleted.
  return error == kErrorKeyDeleted && path != base.path ? kErrorFileNotFound : error;
}

uint32_t RegDeleteKeyW(HKEY key, const char16_t* subKey) {
  // Null is refused, but an empty string passes and Join makes it the key itself. The handle's
  // rights are not consulted.
  if (!subKey) return kErrorInvalidParameter;
  KeyRef base;
  if (const uint32_t error = Lookup(key, base)) return error;
  std::u16string path;
  if (const uint32_t error = Join(base.path, subKey, path)) return error;
  return Registry::Instance().DeleteKey(base.hive, path);
}

uint32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, char16_t* keyClass, uint32_t* classLength,
                       void* lastWriteTime) {
  if (!name || !nameLength || reserved) return kErrorInvalidParameter;
  KeyRef ref;
  if (const uint32_t error = Lookup(key, ref)) return error;
  if (!(ref.access & kKeyEnumerateSubKeys)) return kErrorAccessDenied;
  std::u16string found;
  if (const uint32_t error = Registry::Instance().EnumKey(ref.hive, ref.path, index, found))
    return error;
  // The terminator needs room too: "abc" takes a length of 4, and 3 gives kErrorMoreData with name
  // and length untouched.
  if (*nameLength <= found.size()) return kErrorMoreData;
  std::memcpy(name, found.data(), found.size() * 2);
  name[found.size()] = 0;
  *nameLength = static_cast<uint32_t>(found.size());
  // Classes are not kept, so the answer is an empty class of length 0.
  if (classLength) {
    if (keyClass && *classLength > 0) keyClass[0] = 0;
    *classLength = 0;
  }
  // Eight bytes are the size of a FILETIME; the time reported is zero.
  if (lastWriteTime) std::memset(lastWriteTime, 0, 8);
  return kErrorSuccess;
}

uint32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size) {
  if (!name || !nameLength || reserved || (data && !size)) return kErrorInvalidParameter;
  KeyRef ref;
  if (const uint32_t error = Lookup(key, ref)) return error;
  if (!(ref.access & kKeyQueryValue)) return kErrorAccessDenied;
  RegistryValue value;
  if (const uint32_t error = Registry::Instance().EnumValue(ref.hive, ref.path, index, value))
    return error;
  // A name buffer that is too small ends the call before anything is written, the data size
  // included.
  if (*nameLength <= value.name.size()) return kErrorMoreData;
  std::memcpy(name, value.name.data(), value.name.size() * 2);
  name[value.name.size()] = 0;
  *nameLength = static_cast<uint32_t>(value.name.size());
  if (type) *type = value.type;
  const uint32_t needed = static_cast<uint32_t>(value.data.size());
  // By now name, name length and type are already written. A caller that retries with a larger
  // data buffer must first set *nameLength back to the size of its name buffer.
  if (data && *size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  if (data && needed > 0) std::memcpy(data, value.data.data(), needed);
  if (size) *size = needed;
  return kErrorSuccess;
}

}  // namespace Platform
