#pragma once
// A flat collection of named, typed properties: the description of a file, a process, an image
// or a rule's data. Names are byte texts of up to 65535 bytes, compared case-sensitively, and
// come in three forms: a view, a pointer with a length (the byte at that length is a NUL), and a
// NUL-terminated text. The collection takes no lock; its holders serialise changes.
#include <cstdint>

#include "sdk/IInterface.h"
#include "values/IProp.h"
#include "values/PropTypes.h"

// The types of values/IProp.h in the collection's order of families: characters before floats.
#define Z_PROPS_COLLECTION_SCALAR_TYPES(X) Z_PROPS_INTEGER_TYPES(X) Z_PROPS_CHAR_TYPES(X) Z_PROPS_FLOAT_TYPES(X)
#define Z_PROPS_COLLECTION_ARRAY_TYPES(X)                                                    \
  Z_PROPS_INTEGER_ARRAY_TYPES(X) Z_PROPS_CHAR_ARRAY_TYPES(X) Z_PROPS_FLOAT_ARRAY_TYPES(X) \
  Z_PROPS_TEXT_ARRAY_TYPES(X)

namespace Z {
class IValue;
}

namespace Z::Props {

class IIDs;

class IProps : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.Props";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Empties this collection, then copies every property of the source (flags become 0).
  virtual uint32_t CopyFrom(const IProps* source) = 0;
  // Copies every property of the source over the one of the same name (its flag kept) or adds it.
  virtual uint32_t Merge(const IProps* source) = 0;
  // The binary form in a process-heap buffer that FreeBinary frees.
  virtual uint32_t ToBinary(IIDs* dictionary, uint8_t** data, uint64_t* size, bool onlyFlagged,
                            const char* const* skipNames, uint64_t skipCount) const = 0;
  // Reads the binary form; empties the collection first unless `keep` is set.
  virtual uint32_t FromBinary(IIDs* dictionary, const void* data, uint64_t size, bool keep) = 0;
  virtual uint32_t FreeBinary(void* data) const = 0;
  // The tagged text form into a value object.
  virtual uint32_t ToValue(IValue* target, bool onlyFlagged, const char* const* skipNames,
                           uint64_t skipCount) const = 0;
  // Same names with equal types and values; flags are not compared.
  virtual bool Equals(const IProps* other) const = 0;
  virtual uint64_t Count() const = 0;
  // The name at a position, or an empty text with 10 past the end.
  virtual const char* NameAt(uint64_t index, uint32_t* status) const = 0;
  virtual uint32_t NameAt(uint64_t index, View* out) const = 0;

  virtual bool IsType(uint32_t type, const View* name) const = 0;
  virtual bool IsType(uint32_t type, const char* name, uint16_t length) const = 0;
  virtual bool IsType(uint32_t type, const char* name) const = 0;
  virtual bool Has(const View* name) const = 0;
  virtual bool Has(const char* name, uint16_t length) const = 0;
  virtual bool Has(const char* name) const = 0;
  // The property, or null with 3; the pointer lives until the property is removed.
  virtual const IProp* GetProp(const char* name, uint32_t* status) const = 0;
  virtual const IProp* GetProp(const char* name, uint16_t length, uint32_t* status) const = 0;
  virtual const IProp* GetProp(const View* name, uint32_t* status) const = 0;
  virtual IProp* GetProp(const char* name, uint32_t* status) = 0;
  virtual IProp* GetProp(const char* name, uint16_t length, uint32_t* status) = 0;
  virtual IProp* GetProp(const View* name, uint32_t* status) = 0;
  // The property of that name, inserted (bool false, flag 0) when absent.
  virtual uint32_t GetOrAddProp(const View* name, IProp** out) = 0;
  virtual uint32_t GetOrAddProp(const char* name, uint16_t length, IProp** out) = 0;
  virtual uint32_t GetOrAddProp(const char* name, IProp** out) = 0;
  virtual uint32_t Remove(const View* name) = 0;
  virtual uint32_t Remove(const char* name, uint16_t length) = 0;
  virtual uint32_t Remove(const char* name) = 0;
  // Frees every property and the table.
  virtual uint32_t Clear() = 0;
  // The type code, or 0 when the name is not held.
  virtual uint32_t GetType(const View* name) const = 0;
  virtual uint32_t GetType(const char* name, uint16_t length) const = 0;
  virtual uint32_t GetType(const char* name) const = 0;

  // Getters answer the default with 3 (absent) or 17 (another type); setters retype.
#define Z_PROPS_SCALAR_FAMILY(Stem, T, Code)                                                         \
  virtual T Get##Stem(const View* name, uint32_t* status, T defaultValue) const = 0;                \
  virtual T Get##Stem(const char* name, uint16_t length, uint32_t* status, T defaultValue) const = 0; \
  virtual T Get##Stem(const char* name, uint32_t* status, T defaultValue) const = 0;                \
  virtual uint32_t Set##Stem(const View* name, T value) = 0;                                         \
  virtual uint32_t Set##Stem(const char* name, uint16_t length, T value) = 0;                        \
  virtual uint32_t Set##Stem(const char* name, T value) = 0;

#define Z_PROPS_COUNTED_GETTERS(Stem)                                                                \
  virtual const View* Get##Stem(const View* name, uint32_t* status, const View* defaultValue) const = 0; \
  virtual const View* Get##Stem(const char* name, uint16_t length, uint32_t* status,                \
                                const View* defaultValue) const = 0;                                 \
  virtual const View* Get##Stem(const char* name, uint32_t* status, const View* defaultValue) const = 0;

#define Z_PROPS_TEXT_FAMILY(Stem, Unit)                                                                \
  Z_PROPS_COUNTED_GETTERS(Stem)                                                                        \
  virtual uint32_t Set##Stem(const View* name, const Unit* text) = 0;                                  \
  virtual uint32_t Set##Stem(const View* name, const Unit* data, uint16_t length) = 0;                 \
  virtual uint32_t Set##Stem(const View* name, const View* value) = 0;                                 \
  virtual uint32_t Set##Stem(const char* name, uint16_t nameLength, const Unit* text) = 0;             \
  virtual uint32_t Set##Stem(const char* name, uint16_t nameLength, const Unit* data, uint16_t length) = 0; \
  virtual uint32_t Set##Stem(const char* name, uint16_t nameLength, const View* value) = 0;            \
  virtual uint32_t Set##Stem(const char* name, const Unit* text) = 0;                                  \
  virtual uint32_t Set##Stem(const char* name, const Unit* data, uint16_t length) = 0;                 \
  virtual uint32_t Set##Stem(const char* name, const View* value) = 0;

  // Blobs and arrays: a pointer with a size or count (for text and blob arrays, View records).
#define Z_PROPS_BLOCK_FAMILY(Stem, Code)                                                               \
  Z_PROPS_COUNTED_GETTERS(Stem)                                                                        \
  virtual uint32_t Set##Stem(const View* name, const void* data, uint16_t count) = 0;                  \
  virtual uint32_t Set##Stem(const View* name, const View* value) = 0;                                 \
  virtual uint32_t Set##Stem(const char* name, uint16_t nameLength, const void* data, uint16_t count) = 0; \
  virtual uint32_t Set##Stem(const char* name, uint16_t nameLength, const View* value) = 0;            \
  virtual uint32_t Set##Stem(const char* name, const void* data, uint16_t count) = 0;                  \
  virtual uint32_t Set##Stem(const char* name, const View* value) = 0;

  Z_PROPS_COLLECTION_SCALAR_TYPES(Z_PROPS_SCALAR_FAMILY)
  Z_PROPS_TEXT_FAMILY(String, char)
  Z_PROPS_TEXT_FAMILY(WString, char16_t)
  Z_PROPS_BLOCK_FAMILY(Blob, 16)
  Z_PROPS_COLLECTION_ARRAY_TYPES(Z_PROPS_BLOCK_FAMILY)

#undef Z_PROPS_SCALAR_FAMILY
#undef Z_PROPS_COUNTED_GETTERS
#undef Z_PROPS_TEXT_FAMILY
#undef Z_PROPS_BLOCK_FAMILY

  // The flag byte: 0 with 3 when the name is absent; SetFlag inserts the name when needed.
  virtual uint8_t GetFlag(const View* name, uint32_t* status) const = 0;
  virtual uint8_t GetFlag(const char* name, uint16_t length, uint32_t* status) const = 0;
  virtual uint8_t GetFlag(const char* name, uint32_t* status) const = 0;
  virtual uint32_t SetFlag(const View* name, uint8_t flag) = 0;
  virtual uint32_t SetFlag(const char* name, uint16_t length, uint8_t flag) = 0;
  virtual uint32_t SetFlag(const char* name, uint8_t flag) = 0;
};

}  // namespace Z::Props
