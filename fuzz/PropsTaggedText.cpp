// Reads any text as JSON and the value as the tagged text form of properties. What is accepted
// is written again and read back, through a value and through JSON text: the collections must
// agree in names, types, flags and values. Floats are written with fixed decimals, so they
// agree within half the last decimal (and their own rounding); a text that is not UTF-8 stops
// at the JSON writer (21), and an array item beginning with "base64:" does not survive the
// JSON reader, which takes it for a byte block.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "sdk/CX2ZInputStream.h"
#include "sdk/CX2ZOutputStream.h"
#include "values/PropsV1.h"
#include "values/Value.h"
#include "values/ValueSerializer.h"

namespace {

using Z::Props::IProp;
using Z::Props::IProps;
using Z::Props::View;

const View kNone{0, nullptr};

// Owns one object for the span of an input.
template <typename T>
struct Held {
  explicit Held(T* made) : object(made) {
    if (object == nullptr) std::abort();
  }
  ~Held() { object->Release(); }
  T* operator->() const { return object; }
  T* object;
};

template <typename T>
bool Near(T a, T b, double half) {
  if (a == b) return true;
  const double step = std::fabs(static_cast<double>(std::nextafter(a, b) - a));
  return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= half + 2 * step;
}

template <typename T>
bool NearArrays(const View* a, const View* b, double half) {
  if (a->length != b->length) return false;
  for (uint16_t i = 0; i < a->length; ++i) {
    T x;
    T y;
    std::memcpy(&x, a->Bytes() + i * sizeof(T), sizeof(T));
    std::memcpy(&y, b->Bytes() + i * sizeof(T), sizeof(T));
    if (!Near(x, y, half)) return false;
  }
  return true;
}

bool SameProp(const IProp* a, const IProp* b) {
  const uint32_t code = a->GetType();
  if (b->GetType() != code || a->GetFlag() != b->GetFlag()) return false;
  switch (code) {
    case Z::Props::kTypeFloat: return Near(a->GetFloat(nullptr, 0), b->GetFloat(nullptr, 0), 5e-7);
    case Z::Props::kTypeDouble: return Near(a->GetDouble(nullptr, 0), b->GetDouble(nullptr, 0), 5e-13);
    case Z::Props::kTypeFloatArray:
      return NearArrays<float>(a->GetFloatArray(nullptr, &kNone), b->GetFloatArray(nullptr, &kNone), 5e-7);
    case Z::Props::kTypeDoubleArray:
      return NearArrays<double>(a->GetDoubleArray(nullptr, &kNone), b->GetDoubleArray(nullptr, &kNone), 5e-13);
    default: return a->Equals(b);
  }
}

bool Same(const IProps* a, const IProps* b) {
  if (a->Count() != b->Count()) return false;
  for (uint64_t i = 0; i < a->Count(); ++i) {
    View name{0, nullptr};
    if (a->NameAt(i, &name) != 0) return false;
    uint32_t status = 0;
    const IProp* mine = a->GetProp(&name, &status);
    const IProp* theirs = b->GetProp(&name, &status);
    if (mine == nullptr || theirs == nullptr || !SameProp(mine, theirs)) return false;
  }
  return true;
}

bool StartsWithBase64(const View& item, bool wide) {
  static const char kPrefix[] = "base64:";
  if (item.length < 7) return false;
  for (int i = 0; i < 7; ++i) {
    const uint32_t unit = wide ? item.Units()[i] : static_cast<uint8_t>(item.Chars()[i]);
    if (unit != static_cast<uint8_t>(kPrefix[i])) return false;
  }
  return true;
}

bool HasBase64Item(const IProps* props) {
  for (uint64_t i = 0; i < props->Count(); ++i) {
    View name{0, nullptr};
    props->NameAt(i, &name);
    const IProp* prop = props->GetProp(&name, nullptr);
    const uint32_t code = prop->GetType();
    if (code != Z::Props::kTypeStringArray && code != Z::Props::kTypeWStringArray) continue;
    const View* items = code == Z::Props::kTypeStringArray ? prop->GetStringArray(nullptr, &kNone)
                                                           : prop->GetWStringArray(nullptr, &kNone);
    for (uint16_t k = 0; k < items->length; ++k) {
      if (StartsWithBase64(items->Items()[k], code == Z::Props::kTypeWStringArray)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Held<Z::Props::ValueSerializer> serializer(Z::Props::ValueSerializer::Create());
  Held<Z::IValue> source(Z::Value::New());
  if (source->ReadJSON(data, size) != 0) return 0;
  Held<Z::Props::PropsV1> first(Z::Props::PropsV1::Create());
  if (serializer->FromValue(first.object, source.object) != 0) return 0;

  Held<Z::IValue> written(Z::Value::New());
  if (serializer->ToValue(first.object, written.object, false, nullptr, 0) != 0) std::abort();
  Held<Z::Props::PropsV1> second(Z::Props::PropsV1::Create());
  if (serializer->FromValue(second.object, written.object) != 0) std::abort();
  if (!Same(first.object, second.object)) std::abort();

  CX::String text;
  CX::IO::MemOutputStream memory(text);
  Z::IO::CX2ZOutputStream out(&memory);
  const uint32_t rc = serializer->WriteJSON(first.object, &out, false, nullptr, 0);
  if (rc == 21) return 0;
  if (rc != 0) std::abort();
  CX::IO::MemInputStream input(text.data(), text.size());
  Z::IO::CX2ZInputStream in(&input);
  Held<Z::Props::PropsV1> third(Z::Props::PropsV1::Create());
  if (serializer->ReadJSON(third.object, &in) != 0) std::abort();
  if (!HasBase64Item(first.object) && !Same(first.object, third.object)) std::abort();
  return 0;
}
