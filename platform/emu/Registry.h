#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The emulated registry: one store for every subsystem (the kit, the driver emulator, tests).
//
// Persistence. The store lives under a root folder, named by the environment variable
// ZSDK_REGISTRY_ROOT or by SetRoot; without one it is kept in memory only. Each hive is one file,
// "<root>/HKLM.hive" and "<root>/HKCU.hive". Every change is written whole to "<hive>.tmp",
// flushed and renamed over the hive file while "<hive>.lock" is held (flock), so a crash leaves
// either the old or the new hive and a leftover temporary file is simply ignored. Every call
// first checks whether the hive file changed on disk and reloads it, so that two copies of the
// store (a test program and the library it loads) see each other's writes.
//
// Hive file (all numbers little-endian, texts UTF-16LE without terminator):
//   "ZSDKHIVE" (8 bytes), u32 format version (1), u32 0, u64 generation (new on every save, so
//   that a reader knows whether its copy is current from these first 24 bytes), u32 key count,
//   per key:   u16 path length, path (from the hive root, '\'-separated, "" for the root),
//              u32 value count,
//   per value: u16 name length, name, u32 type, u32 data size, data,
//   u64 FNV-1a checksum of every byte before it.
// A file that fails any check (magic, version, bounds, duplicates, checksum, trailing bytes) is
// refused: the hive answers 1015 (registry corrupt) and the file is left as it is.
//
// Names of keys and values are compared without case and keep the case they were created with.
namespace Platform::Emu {

enum class Hive : uint32_t { LocalMachine = 0, CurrentUser = 1 };

struct RegistryValue {
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  // The process's store, rooted at ZSDK_REGISTRY_ROOT when that is set.
  static Registry& Instance();
  // A separate copy of the store over the same files (tests use one to reopen the store).
  explicit Registry(std::string root);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Points the store at another root ("" for memory only); what was cached is dropped.
  void SetRoot(std::string root);
  std::string Root() const;

  // Paths are '\'-separated key paths below the hive root, already validated; "" is the root.
  // Results are Windows error numbers.
  uint32_t CreateKey(Hive hive, std::u16string_view path, bool* created);
  uint32_t KeyExists(Hive hive, std::u16string_view path);
  // 5 when the key still has subkeys or is the root.
  uint32_t DeleteKey(Hive hive, std::u16string_view path);
  uint32_t SetValue(Hive hive, std::u16string_view path, std::u16string_view name, uint32_t type,
                    const uint8_t* data, uint32_t size);
  uint32_t GetValue(Hive hive, std::u16string_view path, std::u16string_view name, RegistryValue& out);
  uint32_t DeleteValue(Hive hive, std::u16string_view path, std::u16string_view name);
  // Subkey names in case-insensitive order; 259 past the last.
  uint32_t EnumKey(Hive hive, std::u16string_view path, uint32_t index, std::u16string& name);
  // Values in the order they were first set; 259 past the last.
  uint32_t EnumValue(Hive hive, std::u16string_view path, uint32_t index, RegistryValue& out);

 private:
  struct Key {
    std::u16string path;  // as created
    std::vector<RegistryValue> values;
  };
  using Keys = std::map<std::u16string, Key>;  // by upper-cased path
  // Which version of the hive file the cache holds: every save writes a new generation.
  struct Stamp {
    bool present = false;
    uint64_t generation = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct HiveState {
    bool loaded = false;
    bool damaged = false;
    Stamp stamp;
    Keys keys;
  };

  std::string HivePath(Hive hive) const;
  // Brings the hive up to date with its file; 0 or 1015.
  uint32_t Refresh(Hive hive);
  // Runs a change under the hive's file lock, then writes the hive; the change is undone when
  // the write fails.
  template <typename Change>
  uint32_t Modify(Hive hive, Change change);
  uint32_t Save(Hive hive, const Keys& keys);

  static std::vector<uint8_t> Serialize(const Keys& keys, uint64_t generation);
  static bool Parse(const std::vector<uint8_t>& bytes, Keys& keys);

  mutable std::mutex mutex_;
  std::string root_;
  HiveState hives_[2];
};

}  // namespace Platform::Emu
