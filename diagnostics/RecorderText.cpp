/*
 * Turns raw bytes into the texts that recordings are keyed by and hold: hexadecimal digits, an MD5
 * name built on them, and UTF-8 from wide units.
 */
#include "diagnostics/RecorderText.h"

#include <cstring>

#include "cx/MD5Hash.h"
#include "cx/WideToUtf8.h"
#include "cx/ZHexBinStr.h"

namespace Z::Debug {

void HexText(const void* bytes, uint64_t size, char* out) {
  static const Str::HexBinStr kHex(Str::HexBinStr::kUpperCase);
  kHex.Encode(bytes, size, out, 2 * size);
  out[2 * size] = '\0';
}

void Md5HexString(const void* bytes, uint64_t size, char (&out)[33]) {
  CX::Hash::MD5Context context;
  CX::Hash::MD5Init(context);
  CX::Hash::MD5Update(context, static_cast<const uint8_t*>(bytes), size);
  CX::Hash::MD5Final(context);
  // The 16-byte digest gives 32 digits and the zero, which fills `out` exactly.
  HexText(context.digest, sizeof context.digest, out);
}

uint32_t WideUnitsToUtf8(const uint8_t* units, uint64_t count, String& out) {
  out.clear();
  if (count == 0) return 0;
  // Copied first because `units` may start at an odd address.
  WString aligned(static_cast<size_t>(count), u'\0');
  std::memcpy(aligned.data(), units, 2 * static_cast<size_t>(count));
  return Str::WideToUtf8(aligned.c_str(), out, static_cast<int64_t>(count));
}

}  // namespace Z::Debug
