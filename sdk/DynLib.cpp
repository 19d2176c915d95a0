#include "sdk/DynLib.h"

#include "cx/Logger.h"

namespace Z::Util {
namespace {

constexpr const char* kTag = "Z.Util.DynLib";

}  // namespace

// The loader must not outlive its library's handle unnoticed.
DynLib::~DynLib() { Unload(); }

// The path goes to the loader unchanged, so a relative one follows the system's search order.
uint32_t DynLib::Load(const WChar* modulePath) {
  module_ = Platform::LoadLibraryW(modulePath);
  if (module_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to load DLL '{1}'", modulePath);
    return 13;
  }
  entry_ = reinterpret_cast<GetObjectFn>(Platform::GetProcAddress(module_, kEntryName));
  if (entry_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get DLL '{1}' entry point '{2}'", modulePath, kEntryName);
    Unload();
    return 34;
  }
  try {
    path_.assign(modulePath);
  } catch (...) {
    Unload();
    return 22;
  }
  return 0;
}

// Passes the entry's answer on unchanged; the caller owns its reference.
IObject* DynLib::GetObject(const char* classId) {
  if (module_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Can't get '{1}' object instance - no DLL loaded", classId);
    return nullptr;
  }
  if (entry_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Can't get '{1}' object instance - no ptr loaded", classId);
    return nullptr;
  }
  return entry_(classId);
}

// A library that refuses to go keeps its handle, path and entry, so a later Unload can retry.
uint32_t DynLib::Unload() {
  if (module_ == nullptr) return 0;
  if (!Platform::FreeLibrary(module_)) {
    CX_LOG(CX::Log::kError, kTag, "Failed to unload DLL '{1}'", path_);
    return 15;
  }
  path_.clear();
  module_ = nullptr;
  entry_ = nullptr;
  return 0;
}

}  // namespace Z::Util
