#pragma once
#include <cstdint>

#include "sdk/Object.h"
#include "values/IValueSerializer.h"

namespace Z::Props {

// The tagged text form of property collections. Stateless: every call stands alone, so one
// serialiser serves any number of threads; keeping the collection and the value unchanged
// meanwhile is the caller's business. Reading is strict: a tag must match the table exactly,
// a number must take the whole text and fit its type, and counts and lengths beyond a
// property's 16 bits are refused (16) rather than cut.
//
// Statuses beside those of the JSON reader and writer, the file streams and the collection:
// 10 an 8-bit integer out of range; 16 a text or member that is not of the form, a type code
// outside 1 to 32 when writing; 21, 7, 22 from text conversion; 23 a member that exists or
// cannot be added, an array member whose "type" is not a string or "items" not an array, a
// temporary object still referenced after its release.
class ValueSerializer final : public Object<ValueSerializer, IValueSerializer> {
 public:
  static constexpr const char* kClassId = "Z.Props.ValueSerializer";

  // A new serialiser with one reference, or null without memory. The registered factory of
  // "Z.Props.ValueSerializer" is Factory, which also takes an outer object.
  static ValueSerializer* Create() { return Make(nullptr); }

  uint32_t SaveToFile(const IProps* collection, const char16_t* path, bool onlyFlagged,
                      const char* const* skipNames, uint64_t skipCount) override;
  uint32_t SaveToFile(const IProps* collection, const char* path, bool onlyFlagged,
                      const char* const* skipNames, uint64_t skipCount) override;
  uint32_t WriteJSON(const IProps* collection, IO::IOutputStream* stream, bool onlyFlagged,
                     const char* const* skipNames, uint64_t skipCount) override;
  uint32_t ToValue(const IProps* collection, IValue* target, bool onlyFlagged, const char* const* skipNames,
                   uint64_t skipCount) override;
  uint32_t LoadFromFile(IProps* collection, const char16_t* path) override;
  uint32_t LoadFromFile(IProps* collection, const char* path) override;
  uint32_t ReadJSON(IProps* collection, IO::IInputStream* stream) override;
  uint32_t FromValue(IProps* collection, const IValue* source) override;

 private:
  friend class Object<ValueSerializer, IValueSerializer>;
  ValueSerializer() = default;
  ~ValueSerializer() override = default;

  // The collection as a new object value, or a status; the caller releases the value.
  uint32_t MakeDocument(const IProps* collection, bool onlyFlagged, const char* const* skipNames,
                        uint64_t skipCount, IValue*& document);
  // The file forms over both kinds of path.
  template <typename Path>
  uint32_t Save(const IProps* collection, Path path, bool onlyFlagged, const char* const* skipNames,
                uint64_t skipCount);
  template <typename Path>
  uint32_t Load(IProps* collection, Path path);
};

}  // namespace Z::Props
