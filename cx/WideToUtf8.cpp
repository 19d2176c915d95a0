#include "cx/WideToUtf8.h"

#include "cx/Formatter.h"
#include "platform/TextConversion.h"

namespace Z::Str {

// Sized by the platform first, then filled in place.
uint32_t WideToUtf8(const WChar* text, Z::String& out, uint64_t length) {
  if (text == nullptr) return 16;
  if (length == CX::Str::kMeasure) length = std::char_traits<WChar>::length(text);
  if (length == 0) {
    out.clear();
    return 0;
  }
  if (length > 0x7FFFFFFF) return 7;
  const int32_t units = static_cast<int32_t>(length);
  const int32_t needed =
      Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return 21;
  try {
    out.resize(static_cast<size_t>(needed));
  } catch (...) {
    return 22;
  }
  if (Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, units, out.data(), needed, nullptr, nullptr) ==
      0) {
    return 21;
  }
  return 0;
}

}  // namespace Z::Str

namespace CX::Log {

// The converted text goes through a string of its own, so a failure leaves `out` whole.
void AppendWideString(Z::String& out, const Z::WChar* text, uint64_t length) {
  Z::String converted;
  const uint32_t status = Z::Str::WideToUtf8(text, converted, length);
  if (status == 0) {
    out.append(converted);
    return;
  }
  if (CX::Str::Format(out, "<string conversion failed : {}>", status) == 22) throw std::bad_alloc();
}

}  // namespace CX::Log
