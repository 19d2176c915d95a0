/*
 * Turns a rule's "props" list into a property collection and merges that collection into the
 * properties of the processes the rule is applied to. Parsing goes from the array to its objects,
 * where the type name decides both how the value is read and which setter stores it. The helpers
 * report through Result: code 31 from an element read ends an array, any other failure abandons
 * the whole collection. The two call-backs share no state except the finished collection, which
 * travels between them as the rule data.
 */
#include "policy/PropConvRules.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideString.h"
#include "cx/ZHexBinStr.h"
#include "sdk/ClassRegistry.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"
#include "values/PropAccess.h"
#include "values/PropsV1.h"
#include "values/ValueSimpleBufferReader.h"

namespace Z::PropsProvider {
namespace {

const SDK::ClassRegistration kRegistration{PropConvRules::kClassId, &PropConvRules::Factory};

using CX::Result;
using CX::SimpleBuffers::ByteVector;
using CX::SimpleBuffers::IReader;
using Props::View;

// The most bytes, units or elements a property's 16-bit counts hold.
constexpr uint64_t kMaxCount = UINT16_MAX;
// What the collection would answer for a value it cannot hold.
constexpr uint32_t kCannotHold = 23;
// Where an empty blob or array points: setters refuse a block without data.
const uint8_t kNoBytes[1] = {0};

// The type names by code, 1 first.
constexpr const char* kTypeNames[Props::kTypeLast] = {
    "bool",    "int8",    "uint8",    "int16",    "uint16",    "int32",    "uint32",  "int64",
    "uint64",  "float",   "double",   "char",     "wchar",     "string",   "wstring", "blob",
    "bool[]",  "int8[]",  "uint8[]",  "int16[]",  "uint16[]",  "int32[]",  "uint32[]", "int64[]",
    "uint64[]", "float[]", "double[]", "char[]",  "wchar[]",   "string[]", "wstring[]", "blob[]"};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The code of a type name in any letter case; 0 for none. Only ASCII letters fold, so no other
// character can stand in for one of a name.
uint32_t TypeCode(const CX::String& text) {
  for (uint32_t code = Props::kTypeBool; code <= Props::kTypeLast; ++code) {
    const char* name = kTypeNames[code - 1];
    // The length test keeps "bool" from matching the start of "bool[]" and keeps name[i] inside
    // the name. "INT8" has four characters and folds to the second entry, so it yields code 2.
    if (text.size() != std::strlen(name)) continue;
    bool same = true;
    for (size_t i = 0; same && i < text.size(); ++i) same = LowerAscii(text[i]) == name[i];
    if (same) return code;
  }
  return Props::kTypeInvalid;
}

// One value of an element code (1 to 16), in the form its setter takes.
struct Element {
  uint64_t bits = 0;  // codes 1 to 13, in the machine's order
  CX::String text;    // code 14
  Z::WString wide;    // code 15
  ByteVector bytes;   // code 16
};

// The reader method passed in fixes T, and with it the number of bytes copied. They land at the
// start of `bits`, which is where ArrayValue::Add picks them up again; the remaining bytes stay as
// the caller left them, zero in a fresh Element.
template <typename T>
Result ReadBits(IReader& reader, Result (IReader::*read)(T&, const char*), const char* key, uint64_t& bits) {
  T value{};
  Result result = (reader.*read)(value, key);
  if (result.IsOk()) std::memcpy(&bits, &value, sizeof(T));
  return result;
}

Result ReadText(IReader& reader, const char* key, Element& out) {
  Result result = reader.ReadString(out.text, key);
  // Checked here because SetSingle and ViewOf cast the size to 16 bits: a text of 65536 bytes
  // would be stored there with length 0.
  if (result.IsOk() && out.text.size() > kMaxCount) return Result::Code(kCannotHold);
  return result;
}

Result ReadWide(IReader& reader, const char* key, Element& out) {
  CX::String text;
  Result result = reader.ReadString(text, key);
  if (!result.IsOk()) return result;
  if (Z::Str::UTF8ToWString(text.data(), out.wide, text.size()) != 0) {
    return Result::Text(21, "Failed to convert the text to UTF-16");
  }
  // The limit counts converted units, not the UTF-8 bytes read: 40000 two-byte characters take
  // 80000 bytes but only 40000 units, and pass.
  return Result::Code(out.wide.size() > kMaxCount ? kCannotHold : 0);
}

Result ReadHex(IReader& reader, const char* key, Element& out) {
  CX::String text;
  Result result = reader.ReadString(text, key);
  if (!result.IsOk()) return result;
  // Two digits make one byte, so an odd count cannot be decoded. The limit applies to the decoded
  // size, which allows up to 131070 digits, and is tested before the buffer is sized. Decode's own
  // status becomes the result, so a failed decode also rejects the rule's list.
  if (text.size() % 2 != 0) return Result::Code(16);
  if (text.size() / 2 > kMaxCount) return Result::Code(kCannotHold);
  out.bytes.resize(text.size() / 2);
  return Result::Code(Z::Str::HexBinStr(Z::Str::HexBinStr::kUpperCase)
                          .Decode(text.data(), text.size(), out.bytes.data(), out.bytes.size()));
}

// Reads a value of an element code: the member `key`, or the next element without one.
Result ReadElement(IReader& reader, uint32_t code, const char* key, Element& out) {
  switch (code) {
    case Props::kTypeBool: {
      bool value = false;
      Result result = reader.ReadBool(value, key);
      out.bits = value ? 1 : 0;
      return result;
    }
    case Props::kTypeInt8: return ReadBits(reader, &IReader::ReadInt8, key, out.bits);
    case Props::kTypeUInt8: return ReadBits(reader, &IReader::ReadUInt8, key, out.bits);
    case Props::kTypeInt16: return ReadBits(reader, &IReader::ReadInt16, key, out.bits);
    case Props::kTypeUInt16: return ReadBits(reader, &IReader::ReadUInt16, key, out.bits);
    case Props::kTypeInt32: return ReadBits(reader, &IReader::ReadInt32, key, out.bits);
    case Props::kTypeUInt32: return ReadBits(reader, &IReader::ReadUInt32, key, out.bits);
    case Props::kTypeInt64: return ReadBits(reader, &IReader::ReadInt64, key, out.bits);
    case Props::kTypeUInt64: return ReadBits(reader, &IReader::ReadUInt64, key, out.bits);
    case Props::kTypeFloat: return ReadBits(reader, &IReader::ReadFloat, key, out.bits);
    case Props::kTypeDouble: return ReadBits(reader, &IReader::ReadDouble, key, out.bits);
    // Characters are given as numbers and not as texts: 65 stands for "A". They share the unsigned
    // readers of the same width.
    case Props::kTypeChar: return ReadBits(reader, &IReader::ReadUInt8, key, out.bits);
    case Props::kTypeWChar: return ReadBits(reader, &IReader::ReadUInt16, key, out.bits);
    case Props::kTypeString: return ReadText(reader, key, out);
    case Props::kTypeWString: return ReadWide(reader, key, out);
    case Props::kTypeBlob: return ReadHex(reader, key, out);
    default: return Result::Code(16);
  }
}

// The casts to 16 bits lose nothing because ReadProp has checked the name and the Read helpers
// have checked the value. Text, wide text and blob go in with a count; every other code is handed
// over as the address of its raw bits.
uint32_t SetSingle(Props::IProps* props, const CX::String& name, uint32_t code, const Element& value) {
  const auto length = static_cast<uint16_t>(name.size());
  switch (code) {
    case Props::kTypeString:
      return Props::SetCountedValue(props, name.c_str(), length, code, value.text.data(),
                                    static_cast<uint16_t>(value.text.size()));
    case Props::kTypeWString:
      return Props::SetCountedValue(props, name.c_str(), length, code, value.wide.c_str(),
                                    static_cast<uint16_t>(value.wide.size()));
    case Props::kTypeBlob:
      return Props::SetCountedValue(props, name.c_str(), length, code,
                                    value.bytes.empty() ? kNoBytes : value.bytes.data(),
                                    static_cast<uint16_t>(value.bytes.size()));
    default: return Props::SetScalarBits(props, name.c_str(), length, code, &value.bits);
  }
}

// The elements of an array property as they are read: packed single values, or whole texts
// and blobs whose views are made only when the property is set, once nothing moves any more.
class ArrayValue {
 public:
  // A width of 0 means the element has no fixed size. That choice holds for the object's whole
  // life: either packed_ or items_ is filled, never both.
  explicit ArrayValue(uint32_t element) : element_(element), width_(Props::ScalarWidth(element)) {}

  Result Add(Element&& value) {
    // Refusing the element after number 65535 keeps the cast of count_ in Set exact.
    if (count_ == kMaxCount) return Result::Code(kCannotHold);
    ++count_;
    if (width_ != 0) {
      // Takes only the first width_ bytes, those that ReadBits filled, so that the elements lie
      // back to back: three 16-bit values occupy 6 bytes, not 24.
      const auto* bits = reinterpret_cast<const uint8_t*>(&value.bits);
      packed_.insert(packed_.end(), bits, bits + width_);
    } else {
      items_.push_back(std::move(value));
    }
    return Result::Ok();
  }

  uint32_t Set(Props::IProps* props, const CX::String& name) {
    const void* data = kNoBytes;
    // Declared outside the branch because `data` points into it until the setter has returned. The
    // views in turn point into items_, whose short texts may be stored inside the elements
    // themselves and would move if the vector grew.
    std::vector<View, CX::ProcessHeapAlloc<View>> views;
    if (width_ != 0) {
      if (!packed_.empty()) data = packed_.data();
    } else if (!items_.empty()) {
      views.reserve(items_.size());
      for (const Element& item : items_) views.push_back(ViewOf(item));
      data = views.data();
    }
    return Props::SetCountedValue(props, name.c_str(), static_cast<uint16_t>(name.size()),
                                  element_ + Props::kArrayOffset, data, static_cast<uint16_t>(count_));
  }

 private:
  View ViewOf(const Element& item) const {
    switch (element_) {
      case Props::kTypeString: return View{static_cast<uint16_t>(item.text.size()), item.text.data()};
      case Props::kTypeWString: return View{static_cast<uint16_t>(item.wide.size()), item.wide.c_str()};
      default:
        return View{static_cast<uint16_t>(item.bytes.size()), item.bytes.empty() ? kNoBytes : item.bytes.data()};
    }
  }

  uint32_t element_;
  uint32_t width_;
  uint64_t count_ = 0;
  ByteVector packed_;
  std::vector<Element, CX::ProcessHeapAlloc<Element>> items_;
};

Result ReadArray(IReader& reader, Props::IProps* props, const CX::String& name, uint32_t code) {
  Result result = reader.EnterArray("value");
  if (!result.IsOk()) return result;
  // An array code is its element's code plus the offset: "string[]" is 30 and its elements are
  // read as "string", 14.
  ArrayValue array(code - Props::kArrayOffset);
  for (;;) {
    // A fresh element for each turn, so no bits or text of the previous one, which may have been
    // moved from, remain in it.
    Element element;
    result = ReadElement(reader, code - Props::kArrayOffset, nullptr, element);
    // Running out of elements is the normal way out, so an empty array reaches Set with count 0
    // and is stored as an empty property.
    if (result.code == 31) break;
    if (!result.IsOk()) return result;
    result = array.Add(std::move(element));
    if (!result.IsOk()) return result;
  }
  // The setter's own status is not passed on; any refusal is reported as 23.
  if (array.Set(props, name) != 0) return Result::Code(kCannotHold);
  return reader.LeaveArray();
}

// One element of "props", entered: its "name", "type" and "value" into the collection.
Result ReadProp(IReader& reader, Props::IProps* props) {
  CX::String name;
  Result result = reader.ReadString(name, "name");
  if (!result.IsOk()) return result;
  CX::String typeName;
  result = reader.ReadString(typeName, "type");
  if (!result.IsOk()) return result;
  // The type has to be known before "value" is touched, since it selects the reader call. An
  // unknown name gives 16 and thereby fails the whole list.
  const uint32_t code = TypeCode(typeName);
  if (code == Props::kTypeInvalid) return Result::Code(16);
  if (name.size() > kMaxCount) return Result::Code(kCannotHold);
  if (code >= Props::kTypeBoolArray) return ReadArray(reader, props, name, code);
  Element value;
  result = ReadElement(reader, code, "value", value);
  if (!result.IsOk()) return result;
  return Result::Code(SetSingle(props, name, code, value) == 0 ? 0 : kCannotHold);
}

// The "props" array, the reader standing at its root, into an emptied collection.
Result ReadProps(IReader& reader, Props::IProps* props) {
  // A failure further down leaves the properties read so far in the collection, so the caller must
  // discard it unless the result is good.
  props->Clear();
  Result result = reader.EnterArray(nullptr);
  if (!result.IsOk()) return result;
  for (;;) {
    result = reader.EnterObject(nullptr);
    if (result.code == 31) return reader.LeaveArray();
    if (!result.IsOk()) return result;
    result = ReadProp(reader, props);
    if (!result.IsOk()) return result;
    result = reader.LeaveObject();
    if (!result.IsOk()) return result;
  }
}

// Reads a whole "props" array; true when every element was taken and the walk ended at the top.
bool ReadAll(const IValue* list, Props::IProps* props) {
  ValueSimpleBufferReader reader(list);
  try {
    // Begin must come before any read, and End confirms the walk closed everything it entered.
    // After a failure the reader is simply dropped where it stands. The strings and vectors used
    // on the way can throw, and running out of memory counts as an unreadable list.
    if (!reader.Begin().IsOk()) return false;
    if (!ReadProps(reader, props).IsOk()) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return reader.End().IsOk();
}

}  // namespace

PropConvRules::PropConvRules() { CX_LOG(CX::Log::kDebug, kClassId, "PropConvRules::PropConvRules"); }

PropConvRules::~PropConvRules() { CX_LOG(CX::Log::kDebug, kClassId, "PropConvRules::~PropConvRules"); }

uint32_t PropConvRules::ParseRuleData(uint32_t, IValue* data, const char*, const char*, const char*, int64_t,
                                      const char*, int64_t, uint32_t, IObject** ruleData) {
  // Every path from here on returns 0. Clearing the output first means the early exits leave null
  // rule data, which ApplyRuleToProps accepts as nothing to do.
  if (ruleData == nullptr) return 0;
  *ruleData = nullptr;
  if (data == nullptr || !data->IsObject()) return 0;
  const IValue* list = static_cast<const IValue*>(data)->Member("props");
  if (!list->IsArray()) return 0;

  Props::PropsV1* made = Props::PropsV1::Create();
  Props::IProps* props = Z::QueryInterface<Props::IProps>(made);
  // Covers both a failed Create and a collection without the interface; only in the second case is
  // there a reference to give back.
  if (props == nullptr) {
    if (made != nullptr) made->Release();
    return 0;
  }
  const bool read = ReadAll(list, props);
  // Drops the reference gained by the query. The one from Create remains: it passes to the caller
  // on success and is released otherwise.
  props->Release();
  if (read) {
    *ruleData = made;
  } else {
    made->Release();
  }
  return 0;
}

uint32_t PropConvRules::ApplyRuleToProps(IObject* owner, uint32_t, const char*, const char*, uint32_t, IValue*,
                                         IObject* ruleData, int64_t) {
  if (ruleData == nullptr) return 0;
  Props::IProps* target = Z::QueryInterface<Props::IProps>(owner);
  const Props::IProps* source = Z::QueryInterface<Props::IProps>(ruleData);
  // Stays 17 unless both collections are found. Each query that succeeded holds a reference, so
  // both are released separately below, also when the other one failed.
  uint32_t status = 17;
  if (target != nullptr && source != nullptr) {
    // Merging stops where the owner's collection is full; what it took stays.
    (void)target->Merge(source);
    status = 0;
  }
  if (source != nullptr) source->Release();
  if (target != nullptr) target->Release();
  return status;
}

}  // namespace Z::PropsProvider
