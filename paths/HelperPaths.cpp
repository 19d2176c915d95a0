// The path facade of "Z.Paths.Helper": the volume designators' table conversions between
// plain buffers in UTF-8 and UTF-16.
#include <new>

#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "paths/Helper.h"
#include "paths/HeapText.h"
#include "sdk/SRWLockGuard.h"

namespace Z::Paths {

IVolumeDesignators* Helper::HoldDesignators() {
  SRWSharedGuard guard(designatorsLock_);
  // The reference is added while the lock is held. Otherwise Stop could exchange and release the
  // pointer between the read and AddRef, leaving the caller with a destroyed object.
  if (designators_ != nullptr) designators_->AddRef();
  return designators_;
}

uint32_t Helper::Convert(Conversion conversion, const WChar* path, WString& out) {
  IVolumeDesignators* designators = HoldDesignators();
  if (designators == nullptr) return 17;
  // No lock is held during the call, so Stop need not wait for a long conversion; the reference
  // taken above keeps the object alive.
  const uint32_t status = (designators->*conversion)(path, out);
  designators->Release();
  return status;
}

uint32_t Helper::ConvertTo(Conversion conversion, const WChar* path, WChar** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  try {
    WString converted;
    // The designators' own status goes back unchanged, with the output still null.
    if (const uint32_t status = Convert(conversion, path, converted); status != 0) return status;
    *out = CopyToPathsHeap(converted.c_str(), converted.size());
    return *out != nullptr ? 0 : 22;
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

uint32_t Helper::ConvertTo(Conversion conversion, const WChar* path, char** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  try {
    WString converted;
    if (const uint32_t status = Convert(conversion, path, converted); status != 0) return status;
    String narrow;
    // The copy below is sized from the UTF-8 text, as lengths differ: é is one UTF-16 unit but two
    // bytes. Text that cannot be converted gives 23.
    if (Str::WideToUtf8(converted.c_str(), narrow) != 0) return 23;
    *out = CopyToPathsHeap(narrow.c_str(), narrow.size());
    return *out != nullptr ? 0 : 22;
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// Before start the designators are missing whatever the input: 17 comes before the input's
// conversion.
template <typename C>
uint32_t Helper::ConvertFromUtf8(Conversion conversion, const char* path, C** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  IVolumeDesignators* held = HoldDesignators();
  if (held == nullptr) return 17;
  // This reference served only as a test. ConvertTo takes its own, so a Stop in between still ends
  // in 17.
  held->Release();
  try {
    WString wide;
    if (Str::UTF8ToWString(path, wide) != 0) return 23;
    // The type of the output pointer picks the overload, UTF-8 or UTF-16.
    return ConvertTo(conversion, wide.c_str(), out);
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// The suffix gives input, then output: A and W keep one encoding, AW takes UTF-8 and returns
// UTF-16, WA the reverse.
#define ZSDK_PATH_GROUP(Name, Conversion)                                                            \
  uint32_t Helper::Name##A(const char* path, char** out) {                                           \
    return ConvertFromUtf8(&IVolumeDesignators::Conversion, path, out);                              \
  }                                                                                                  \
  uint32_t Helper::Name##W(const WChar* path, WChar** out) {                                         \
    return ConvertTo(&IVolumeDesignators::Conversion, path, out);                                    \
  }                                                                                                  \
  uint32_t Helper::Name##AW(const char* path, WChar** out) {                                         \
    return ConvertFromUtf8(&IVolumeDesignators::Conversion, path, out);                              \
  }                                                                                                  \
  uint32_t Helper::Name##WA(const WChar* path, char** out) {                                         \
    return ConvertTo(&IVolumeDesignators::Conversion, path, out);                                    \
  }

// Four groups of four make the facade's sixteen methods. The conversions share one signature, so a
// wrong pairing here would still compile. Note the word order: DosToNt goes with
// GetNTPathFromDosPath, which names the target first.
ZSDK_PATH_GROUP(DosToNt, GetNTPathFromDosPath)
ZSDK_PATH_GROUP(NtToDos, GetDosPathFromNTPath)
ZSDK_PATH_GROUP(DosToVg, GetVGPathFromDosPath)
ZSDK_PATH_GROUP(VgToDos, GetDosPathFromVGPath)

#undef ZSDK_PATH_GROUP

}  // namespace Z::Paths
