#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IObjectFwd.h"

namespace Z::SDK {

// One plug-in of a start list: an object added as it is; a class id made through the class
// registry; or a module path with a class id, made by that library's exported entry.
struct PluginEntry {
  IObject* object;
  const char* name;
  const WChar* module;
};

// Bits of StartOptions::flags.
enum StartFlags : uint32_t {
  kNoDriver = 1u << 0,         // "Z.QB.FLTUM" is not added
  kAddTester = 1u << 1,        // "Z.Util.Tester"
  kAddProcessWBList = 1u << 2, // "Z.Process.WBList"
  kAddDllWBList = 1u << 3,     // "Z.DLL.WBList"
  kUsePath = 1u << 4,          // the path, when given, is the data folder
  kDriverOnly = 1u << 5,       // without kNoDriver: the driver plug-in alone
  kDriverSimulator = 1u << 31, // the driver plug-in added is "Z.QB.FLTUMSIM"
};

// What a host's start may add to the default plug-ins, and the data folder it may name.
struct StartOptions {
  uint32_t flags;
  const WChar* path;
};

// The thumbprint list a host hands to the certificate query: room for `capacity` entries of
// 20 (SHA-1) or 32 (SHA-256) bytes, packed right behind the two counts.
struct ThumbprintList {
  uint64_t capacity;
  uint64_t count;
  uint8_t* Entries() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// File-hash algorithm bits.
enum FileHashAlgorithms : uint32_t {
  kHashMD5 = 1u << 0,
  kHashSHA256 = 1u << 1,
};

// SDK states.
enum State : uint32_t {
  kNotStarted = 0,
  kStarting = 1,
  kStarted = 2,
  kStopping = 3,
};

}  // namespace Z::SDK
