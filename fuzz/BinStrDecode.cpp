// Encoded texts come from JSON documents, blob properties and stored records, where anything
// may have been written. The hex and Base64 decoders and their length functions must take any
// text without a fault or a write past the size they announce; encoding what they decoded
// gives the text back when it was a well-formed encoding, and any bytes survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cx/Base64BinStr.h"
#include "cx/HexBinStr.h"
#include "cx/ZHexBinStr.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// A buffer of exactly n bytes, so that the sanitizer sees any write past it.
std::unique_ptr<uint8_t[]> Exact(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n]); }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A text the encoder could have written: alphabet characters, padding only where the last
// group needs it, and no bits set that the padding drops.
bool IsCanonicalBase64(const char* text, size_t length) {
  if (length % 4 != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const bool inLastTwo = i + 2 >= length;
    if (Base64Value(text[i]) >= 0) continue;
    if (!(inLastTwo && text[i] == '=')) return false;
  }
  if (length == 0) return true;
  const char* last = text + length - 4;
  if (last[2] == '=' && last[3] != '=') return false;
  if (last[2] == '=') return (Base64Value(last[1]) & 15) == 0;
  if (last[3] == '=') return (Base64Value(last[2]) & 3) == 0;
  return true;
}

// The bytes a Base64 decode writes: every group but the last gives three.
size_t Base64Written(const char* text, size_t length) {
  if (length == 0) return 0;
  const char* last = text + length - 4;
  const size_t tail = last[2] == '=' ? 1 : (last[3] == '=' ? 2 : 3);
  return (length / 4 - 1) * 3 + tail;
}

void Hex(const char* text, size_t length) {
  const CX::Str::HexBinStr upper(2), lower(1);
  const Z::Str::HexBinStr kit(2);
  const uint64_t size = upper.GetBinSizeFromStrLen(nullptr, length);
  Require(size == length / 2 && kit.GetBinSizeFromStrLen(nullptr, length) == size);

  auto decoded = Exact(size);
  auto kitDecoded = Exact(size);
  const CX::Result r = upper.Decode(text, length, decoded.get(), size);
  const uint32_t kitStatus = kit.Decode(text, length, kitDecoded.get(), size);
  if (length % 2 != 0) {
    Require(r.code == 16 && kitStatus == 16);
    return;
  }
  Require(r.code == 0 && kitStatus == 0);
  Require(size == 0 || std::memcmp(decoded.get(), kitDecoded.get(), size) == 0);
  if (size != 0) {
    Require(upper.Decode(text, length, decoded.get(), size - 1).code == 6);
    Require(kit.Decode(text, length, kitDecoded.get(), size - 1) == 6);
  }

  // Whatever the text, the bytes it decoded to survive encoding and decoding again.
  CX::String again;
  Require(lower.EncodeToString(decoded.get(), size, again).code == 0 && again.size() == length);
  auto twice = Exact(size);
  Require(upper.Decode(again.data(), again.size(), twice.get(), size).code == 0);
  Require(size == 0 || std::memcmp(decoded.get(), twice.get(), size) == 0);
  bool allDigits = true;
  for (size_t i = 0; i < length; ++i) allDigits = allDigits && IsHexDigit(text[i]);
  if (!allDigits) return;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    Require(again[i] == ((c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c));
  }
}

void Base64(const char* text, size_t length) {
  const CX::Str::Base64BinStr b64;
  const uint64_t size = b64.GetBinSizeFromStrLen(text, length);
  if (length % 4 != 0 || length == 0) Require(size == 0);
  auto decoded = Exact(size);
  const CX::Result r = b64.Decode(text, length, decoded.get(), size);
  if (length % 4 != 0) {
    Require(r.code == 16);
    return;
  }
  Require(r.code == 0);
  const size_t written = Base64Written(text, length);
  Require(written <= size);
  if (size != 0) Require(b64.Decode(text, length, decoded.get(), size - 1).code == 6);

  CX::String again;
  Require(b64.EncodeToString(decoded.get(), written, again).code == 0);
  Require(again.size() == b64.GetStrLenFromBinSize(nullptr, written));
  if (IsCanonicalBase64(text, length)) Require(again.size() == length && std::memcmp(again.data(), text, length) == 0);
  auto twice = Exact(written);
  Require(b64.Decode(again.data(), again.size(), twice.get(), written).code == 0);
  Require(written == 0 || std::memcmp(decoded.get(), twice.get(), written) == 0);
}

// The input as binary data: both encodings decode back to it.
void RoundTrip(const uint8_t* data, size_t size) {
  const CX::Str::HexBinStr hex(2);
  const CX::Str::Base64BinStr b64;
  for (const CX::Str::IBinStr* encoder :
       {static_cast<const CX::Str::IBinStr*>(&hex), static_cast<const CX::Str::IBinStr*>(&b64)}) {
    CX::String text = "previous";
    Require(encoder->AppendEncoded(data, size, text).code == 0);
    const uint64_t length = encoder->GetStrLenFromBinSize(data, size);
    Require(text.size() == 8 + length && text.compare(0, 8, "previous") == 0);
    const char* encoded = text.data() + 8;
    Require(encoder->GetBinSizeFromStrLen(encoded, length) == size);
    auto back = Exact(size);
    Require(encoder->Decode(encoded, length, back.get(), size).code == 0);
    Require(size == 0 || std::memcmp(back.get(), data, size) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that reading past the text is caught even where the fuzzer's own
  // buffer would allow it.
  auto text = std::unique_ptr<char[]>(new char[size]);
  if (size != 0) std::memcpy(text.get(), data, size);
  Hex(text.get(), size);
  Base64(text.get(), size);
  RoundTrip(data, size);
  return 0;
}
