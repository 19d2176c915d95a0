#include "values/ValueSerializer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "cx/Utf8Conversion.h"
#include "cx/WideString.h"
#include "cx/WideToUtf8.h"
#include "cx/ZHexBinStr.h"
#include "sdk/ClassRegistry.h"
#include "sdk/TypeTags.h"
#include "values/JSONValueReader.h"
#include "values/JSONValueWriter.h"
#include "values/PropAccess.h"
#include "values/JSONFile.h"
#include "values/Value.h"

namespace Z::Props {
namespace {

const SDK::ClassRegistration kRegistration{ValueSerializer::kClassId, &ValueSerializer::Factory};

// The most elements, bytes or units a property's 16-bit counts hold.
constexpr uint64_t kMaxCount = UINT16_MAX;
// A value text too long for a property: refused with 16 wherever it stands.
constexpr uint32_t kTooLong = UINT32_MAX;

// Where an empty blob or array points: setters refuse a blob without data.
const uint8_t kNoBytes[1] = {0};

template <typename T>
using List = std::vector<T, ZMem::STLAlloc<T, 1>>;

// ---- Writing ----------------------------------------------------------------------------------

template <typename T>
T Load(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

template <typename T>
void AppendNumber(Z::String& out, const void* at, const char* format) {
  fmt::format_to(std::back_inserter(out), fmt::runtime(format), Load<T>(at));
}

// The value text of one single value (codes 1 to 13) whose bytes lie at `at`.
void AppendSingle(Z::String& out, uint32_t code, const void* at) {
  switch (code) {
    case kTypeBool: out += Load<uint8_t>(at) != 0 ? "true" : "false"; break;
    case kTypeInt8: AppendNumber<int8_t>(out, at, "{}"); break;
    case kTypeUInt8: AppendNumber<uint8_t>(out, at, "{}"); break;
    case kTypeInt16: AppendNumber<int16_t>(out, at, "{}"); break;
    case kTypeUInt16: AppendNumber<uint16_t>(out, at, "{}"); break;
    case kTypeInt32: AppendNumber<int32_t>(out, at, "{}"); break;
    case kTypeUInt32: AppendNumber<uint32_t>(out, at, "{}"); break;
    case kTypeInt64: AppendNumber<int64_t>(out, at, "{}"); break;
    case kTypeUInt64: AppendNumber<uint64_t>(out, at, "{}"); break;
    case kTypeFloat: AppendNumber<float>(out, at, "{:.6f}"); break;
    case kTypeDouble: AppendNumber<double>(out, at, "{:.12f}"); break;
    case kTypeChar: out += Load<char>(at); break;
    case kTypeWChar: {
      const char16_t unit = Load<char16_t>(at);
      CX::Log::AppendWideString(out, &unit, 1);
      break;
    }
    default: break;
  }
}

// The value text of a text or blob item (codes 14 to 16); 23 when a blob cannot be encoded.
uint32_t AppendItem(Z::String& out, uint32_t code, const View& item) {
  if (item.length == 0) return 0;
  if (code == kTypeString) {
    out.append(item.Chars(), strnlen(item.Chars(), item.length));
  } else if (code == kTypeWString) {
    CX::Log::AppendWideString(out, item.Units(), item.length);
  } else if (Z::Str::HexBinStr(Z::Str::HexBinStr::kUpperCase).AppendEncoded(item.data, item.length, out) != 0) {
    return 23;
  }
  return 0;
}

// Texts are set up to their first NUL, as they are read back: a char or wide char 0 has no
// text, so it does not come back.
uint32_t SetText(IValue* value, const Z::String& text) { return value->SetString(text.c_str()); }

// The mark (for flag 0) and the tag of a code.
void AppendHeader(Z::String& out, const IProp* prop, uint32_t code) {
  if (prop->GetFlag() == 0) out += UnflaggedMark().c_str();
  out += TypeTags()[code].c_str();
}

uint32_t WriteSingleMember(IValue* member, const IProp* prop, uint32_t code) {
  Z::String text;
  AppendHeader(text, prop, code);
  if (code <= kTypeWChar) {
    const uint64_t bits = ScalarBits(prop, code);
    AppendSingle(text, code, &bits);
  } else if (const uint32_t status = AppendItem(text, code, *CountedView(prop, code))) {
    return status;
  }
  return SetText(member, text);
}

uint32_t WriteArrayMember(IValue* member, const IProp* prop, uint32_t code) {
  if (const uint32_t status = member->SetObject()) return status;
  IValue* type = member->AddMember("type", false);
  if (type->IsInvalid()) return 23;
  Z::String text;
  AppendHeader(text, prop, code);
  if (const uint32_t status = SetText(type, text)) return status;
  IValue* items = member->AddMember("items", false);
  if (items->IsInvalid()) return 23;
  if (const uint32_t status = items->SetArray()) return status;
  const View* value = CountedView(prop, code);
  const uint32_t element = code - kArrayOffset;
  const uint32_t width = ElementWidth(code);
  for (uint16_t i = 0; i < value->length; ++i) {
    IValue* item = items->AddElement(-1);
    if (item->IsInvalid()) return 23;
    text.clear();
    if (width != 0) {
      AppendSingle(text, element, value->Bytes() + static_cast<uint64_t>(i) * width);
    } else if (const uint32_t status = AppendItem(text, element, value->Items()[i])) {
      return status;
    }
    if (const uint32_t status = SetText(item, text)) return status;
  }
  return 0;
}

// One property as a new member of the target.
uint32_t WriteMember(IValue* target, const char* name, const IProp* prop, uint32_t code) {
  IValue* member = target->AddMember(name, false);
  if (member->IsInvalid()) return 23;
  try {
    return code < kTypeBoolArray ? WriteSingleMember(member, prop, code) : WriteArrayMember(member, prop, code);
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// ---- Reading ----------------------------------------------------------------------------------

// The code whose tag begins the text, after an optional mark; the text and the flag move past
// them. 0 when no tag matches, and for "invalid:", which no property carries.
uint32_t TakeHeader(const char*& text, uint8_t& flag) {
  const CX::String& mark = UnflaggedMark();
  flag = 1;
  if (std::strncmp(text, mark.c_str(), mark.size()) == 0) {
    flag = 0;
    text += mark.size();
  }
  const TypeTagTable& tags = TypeTags();
  for (uint32_t code = 0; code < tags.size(); ++code) {
    if (std::strncmp(text, tags[code].c_str(), tags[code].size()) == 0) {
      text += tags[code].size();
      return code;
    }
  }
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The span of a decimal number that is the whole text but for leading blanks: a sign, digits,
// and for a fraction an optional point with digits and an optional exponent. A '+' is left
// out of the span, which the conversion does not take.
bool NumberSpan(const char* text, size_t length, bool fraction, const char*& first) {
  size_t at = 0;
  while (at < length && IsBlank(text[at])) ++at;
  size_t start = at;
  if (at < length && (text[at] == '+' || text[at] == '-')) {
    if (text[at] == '+') start = at + 1;
    ++at;
  }
  size_t digits = 0;
  for (; at < length && IsDigit(text[at]); ++at) ++digits;
  if (fraction) {
    if (at < length && text[at] == '.') {
      for (++at; at < length && IsDigit(text[at]); ++at) ++digits;
    }
    if (digits != 0 && at < length && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < length && (text[at] == '+' || text[at] == '-')) ++at;
      size_t exponent = 0;
      for (; at < length && IsDigit(text[at]); ++at) ++exponent;
      if (exponent == 0) return false;
    }
  }
  first = text + start;
  return digits != 0 && at == length;
}

// A number of type T that takes the whole text; 16 otherwise, also out of T's range. A minus
// sign before an unsigned type is out of its range.
template <typename T>
uint32_t ReadNumber(const char* text, size_t length, T& out) {
  const char* first = nullptr;
  if (!NumberSpan(text, length, std::is_floating_point_v<T>, first)) return 16;
  const char* last = text + length;
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>) {
    result = std::from_chars(first, last, out, std::chars_format::general);
  } else {
    result = std::from_chars(first, last, out, 10);
  }
  return result.ec == std::errc() && result.ptr == last ? 0 : 16;
}

bool EqualsNoCase(const char* text, const char* lower) {
  for (; *lower != '\0'; ++text, ++lower) {
    const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + ('a' - 'A')) : *text;
    if (c != *lower) return false;
  }
  return *text == '\0';
}

// One value read from its text, as the setter of its code takes it.
struct Parsed {
  uint64_t bits = 0;   // codes 1 to 13, in the machine's order
  const char* text = nullptr;  // code 14, in the source value
  uint16_t length = 0;  // code 14
  Z::WString wide;  // code 15
  List<uint8_t> bytes;  // code 16
};

template <typename T>
uint32_t ReadSingle(const char* text, size_t length, Parsed& out) {
  T value{};
  const uint32_t status = ReadNumber(text, length, value);
  if (status == 0) std::memcpy(&out.bits, &value, sizeof(T));
  return status;
}

// The 8-bit integers are read as 64-bit ones first; their own range gives 10.
template <typename T, typename Wide>
uint32_t ReadSmall(const char* text, size_t length, Parsed& out) {
  Wide value{};
  if (const uint32_t status = ReadNumber(text, length, value)) return status;
  if (value > std::numeric_limits<T>::max()) return 10;
  if constexpr (std::is_signed_v<T>) {
    if (value < std::numeric_limits<T>::min()) return 10;
  }
  const T narrow = static_cast<T>(value);
  std::memcpy(&out.bits, &narrow, sizeof(T));
  return 0;
}

// Reads the value text of an element code (1 to 16). kTooLong for a text, wide text or blob
// beyond 65535 bytes or units.
uint32_t ReadValueText(uint32_t code, const char* text, Parsed& out) {
  const size_t length = std::strlen(text);
  switch (code) {
    case kTypeBool:
      if (EqualsNoCase(text, "true")) {
        out.bits = 1;
      } else if (!EqualsNoCase(text, "false")) {
        return 16;
      }
      return 0;
    case kTypeInt8: return ReadSmall<int8_t, int64_t>(text, length, out);
    case kTypeUInt8: return ReadSmall<uint8_t, uint64_t>(text, length, out);
    case kTypeInt16: return ReadSingle<int16_t>(text, length, out);
    case kTypeUInt16: return ReadSingle<uint16_t>(text, length, out);
    case kTypeInt32: return ReadSingle<int32_t>(text, length, out);
    case kTypeUInt32: return ReadSingle<uint32_t>(text, length, out);
    case kTypeInt64: return ReadSingle<int64_t>(text, length, out);
    case kTypeUInt64: return ReadSingle<uint64_t>(text, length, out);
    case kTypeFloat: return ReadSingle<float>(text, length, out);
    case kTypeDouble: return ReadSingle<double>(text, length, out);
    case kTypeChar:
      if (length != 1) return 16;
      out.bits = static_cast<uint8_t>(text[0]);
      return 0;
    case kTypeWChar: {
      if (const uint32_t status = Z::Str::UTF8ToWString(text, out.wide, length)) return status;
      if (out.wide.size() != 1) return 16;
      out.bits = out.wide[0];
      return 0;
    }
    case kTypeString:
      if (length > kMaxCount) return kTooLong;
      out.text = text;
      out.length = static_cast<uint16_t>(length);
      return 0;
    case kTypeWString:
      if (const uint32_t status = Z::Str::UTF8ToWString(text, out.wide, length)) return status;
      return out.wide.size() > kMaxCount ? kTooLong : 0;
    case kTypeBlob:
      if (length % 2 != 0) return 16;
      if (length / 2 > kMaxCount) return kTooLong;
      out.bytes.resize(length / 2);
      return Z::Str::HexBinStr(Z::Str::HexBinStr::kUpperCase).Decode(text, length, out.bytes.data(), out.bytes.size());
    default: return 16;
  }
}

uint32_t SetParsed(IProps* collection, const char* name, uint16_t nameLength, uint32_t code, const Parsed& parsed) {
  switch (code) {
    case kTypeString: return SetCountedValue(collection, name, nameLength, code, parsed.text, parsed.length);
    case kTypeWString:
      return SetCountedValue(collection, name, nameLength, code, parsed.wide.c_str(),
                             static_cast<uint16_t>(parsed.wide.size()));
    case kTypeBlob:
      return SetCountedValue(collection, name, nameLength, code, parsed.bytes.empty() ? kNoBytes : parsed.bytes.data(),
                             static_cast<uint16_t>(parsed.bytes.size()));
    default: return SetScalarBits(collection, name, nameLength, code, &parsed.bits);
  }
}

uint32_t ReadSingleMember(IProps* collection, const char* name, uint16_t nameLength, const IValue* member,
                          uint8_t& flag) {
  const char* text = member->GetString("");
  const uint32_t code = TakeHeader(text, flag);
  if (code == kTypeInvalid || code >= kTypeBoolArray) return 16;
  Parsed parsed;
  const uint32_t status = ReadValueText(code, text, parsed);
  if (status != 0) return status == kTooLong ? 16 : status;
  return SetParsed(collection, name, nameLength, code, parsed);
}

// The elements of an array property as they are read: packed single values, or the items of
// text and blob arrays with the storage their views point into.
class Elements {
 public:
  Elements(uint32_t element, int32_t expected) : element_(element), width_(ScalarWidth(element)) {
    const size_t room = static_cast<size_t>(expected < 0 ? 0 : std::min<int64_t>(expected, kMaxCount));
    if (width_ != 0) {
      packed_.reserve(room * width_);
    } else {
      views_.reserve(room);
      // Reserved whole, so that no wide text moves once a view points into it.
      if (element_ == kTypeWString) wides_.reserve(room);
      if (element_ == kTypeBlob) blobs_.reserve(room);
    }
  }

  uint64_t Count() const { return count_; }

  void Add(Parsed& parsed) {
    ++count_;
    if (width_ != 0) {
      const auto* bits = reinterpret_cast<const uint8_t*>(&parsed.bits);
      packed_.insert(packed_.end(), bits, bits + width_);
    } else if (element_ == kTypeString) {
      views_.push_back(View{parsed.length, parsed.text});
    } else if (element_ == kTypeWString) {
      wides_.push_back(std::move(parsed.wide));
      views_.push_back(View{static_cast<uint16_t>(wides_.back().size()), wides_.back().c_str()});
    } else {
      blobs_.push_back(std::move(parsed.bytes));
      const List<uint8_t>& blob = blobs_.back();
      views_.push_back(View{static_cast<uint16_t>(blob.size()), blob.empty() ? kNoBytes : blob.data()});
    }
  }

  uint32_t Set(IProps* collection, const char* name, uint16_t nameLength) const {
    const void* data = width_ != 0 ? static_cast<const void*>(packed_.data()) : views_.data();
    if (count_ == 0) data = kNoBytes;
    return SetCountedValue(collection, name, nameLength, element_ + kArrayOffset, data,
                           static_cast<uint16_t>(count_));
  }

 private:
  uint32_t element_;
  uint32_t width_;
  uint64_t count_ = 0;
  List<uint8_t> packed_;
  List<View> views_;
  List<Z::WString> wides_;
  List<List<uint8_t>> blobs_;
};

uint32_t ReadArrayMember(IProps* collection, const char* name, uint16_t nameLength, const IValue* member,
                         uint8_t& flag) {
  const IValue* type = member->Member("type");
  if (!type->IsString()) return 23;
  const char* text = type->GetString("");
  const uint32_t code = TakeHeader(text, flag);
  if (code == kTypeInvalid || *text != '\0') return 16;
  const IValue* items = member->Member("items");
  if (!items->IsArray()) return 23;
  if (code < kTypeBoolArray) return 16;
  const uint32_t element = code - kArrayOffset;
  const int32_t count = items->ArrayCount();
  Elements elements(element, count);
  // The elements up to the first that is not an accepted text are kept.
  for (int32_t i = 0; i < count; ++i) {
    const IValue* item = items->Element(i);
    if (!item->IsString()) break;
    Parsed parsed;
    const uint32_t status = ReadValueText(element, item->GetString(""), parsed);
    if (status == kTooLong) return 16;
    if (status == 22) return 22;
    if (status != 0) break;
    if (elements.Count() == kMaxCount) return 16;
    elements.Add(parsed);
  }
  return elements.Set(collection, name, nameLength);
}

// The member key as a property name; false for one longer than a name holds.
bool NameLength(const char* key, uint16_t& length) {
  const size_t measured = strnlen(key, kMaxCount + 1);
  if (measured > kMaxCount) return false;
  length = static_cast<uint16_t>(measured);
  return true;
}

// Releases a temporary object of a chain; 23 replaces the chain's status when it lives on.
template <typename T>
uint32_t ReleaseTemporary(T* object, uint32_t status) {
  if (object == nullptr) return status;
  return object->Release() != 0 ? 23 : status;
}

}  // namespace

uint32_t ValueSerializer::ToValue(const IProps* collection, IValue* target, bool onlyFlagged,
                                  const char* const* skipNames, uint64_t skipCount) {
  if (collection == nullptr || target == nullptr) return 16;
  const uint64_t count = collection->Count();
  if (count == 0) return target->IsObject() ? 0 : target->SetObject();
  for (uint64_t i = 0; i < count; ++i) {
    View name{0, nullptr};
    if (collection->NameAt(i, &name) != 0) continue;
    uint32_t status = 0;
    const IProp* prop = collection->GetProp(&name, &status);
    if (prop == nullptr) continue;
    if (onlyFlagged && prop->GetFlag() == 0) continue;
    if (IsSkippedName(name.Chars(), skipNames, skipCount)) continue;
    const uint32_t code = prop->GetType();
    if (!IsValidType(code)) return 16;
    status = WriteMember(target, name.Chars(), prop, code);
    if (status != 0) return status;
  }
  return 0;
}

uint32_t ValueSerializer::FromValue(IProps* collection, const IValue* source) {
  if (collection == nullptr || source == nullptr || !source->IsObject()) return 16;
  const int32_t count = source->MemberCount();
  for (int32_t i = 0; i < count; ++i) {
    const char* name = source->MemberName(i);
    if (name == nullptr) return 23;
    uint16_t nameLength = 0;
    if (!NameLength(name, nameLength)) return 16;
    const IValue* member = source->MemberValue(i);
    uint8_t flag = 1;
    uint32_t status = 16;
    try {
      if (member->IsString()) {
        status = ReadSingleMember(collection, name, nameLength, member, flag);
      } else if (member->IsObject()) {
        status = ReadArrayMember(collection, name, nameLength, member, flag);
      }
    } catch (const std::bad_alloc&) {
      status = 22;
    }
    if (status != 0) return status;
    status = collection->SetFlag(name, nameLength, flag);
    if (status != 0) return status;
  }
  return 0;
}

uint32_t ValueSerializer::MakeDocument(const IProps* collection, bool onlyFlagged, const char* const* skipNames,
                                       uint64_t skipCount, IValue*& document) {
  document = Value::New();
  if (document == nullptr) return 22;
  return ToValue(collection, document, onlyFlagged, skipNames, skipCount);
}

uint32_t ValueSerializer::WriteJSON(const IProps* collection, IO::IOutputStream* stream, bool onlyFlagged,
                                    const char* const* skipNames, uint64_t skipCount) {
  JSONValueWriter* writer = JSONValueWriter::Make(nullptr);
  if (writer == nullptr) return 22;
  IValue* document = nullptr;
  uint32_t status = MakeDocument(collection, onlyFlagged, skipNames, skipCount, document);
  if (status == 0) status = writer->Write(document, stream, 0);
  status = ReleaseTemporary(document, status);
  return ReleaseTemporary(writer, status);
}

// The text is whole before the file is touched: a failed save leaves the file saved before.
template <typename Path>
uint32_t ValueSerializer::Save(const IProps* collection, Path path, bool onlyFlagged, const char* const* skipNames,
                               uint64_t skipCount) {
  IValue* document = nullptr;
  uint32_t status = MakeDocument(collection, onlyFlagged, skipNames, skipCount, document);
  if (status == 0) status = SaveJSONFile(document, path);
  return ReleaseTemporary(document, status);
}

uint32_t ValueSerializer::SaveToFile(const IProps* collection, const char16_t* path, bool onlyFlagged,
                                     const char* const* skipNames, uint64_t skipCount) {
  return Save(collection, path, onlyFlagged, skipNames, skipCount);
}

uint32_t ValueSerializer::SaveToFile(const IProps* collection, const char* path, bool onlyFlagged,
                                     const char* const* skipNames, uint64_t skipCount) {
  return Save(collection, path, onlyFlagged, skipNames, skipCount);
}

uint32_t ValueSerializer::ReadJSON(IProps* collection, IO::IInputStream* stream) {
  JSONValueReader* reader = JSONValueReader::Make(nullptr);
  if (reader == nullptr) return 22;
  IValue* document = Value::New();
  uint32_t status = document == nullptr ? 22 : reader->Read(document, stream);
  if (status == 0) status = FromValue(collection, document);
  status = ReleaseTemporary(document, status);
  return ReleaseTemporary(reader, status);
}

// The document is read whole before the collection is touched.
template <typename Path>
uint32_t ValueSerializer::Load(IProps* collection, Path path) {
  IValue* document = Value::New();
  if (document == nullptr) return 22;
  uint32_t status = ReadJSONFile(document, path);
  if (status == 0) status = FromValue(collection, document);
  return ReleaseTemporary(document, status);
}

uint32_t ValueSerializer::LoadFromFile(IProps* collection, const char16_t* path) { return Load(collection, path); }

uint32_t ValueSerializer::LoadFromFile(IProps* collection, const char* path) { return Load(collection, path); }

}  // namespace Z::Props
