#include "diagnostics/RecorderText.h"

#include "cx/MD5Hash.h"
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
  HexText(context.digest, sizeof context.digest, out);
}

}  // namespace Z::Debug
