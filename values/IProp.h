#pragma once
// One typed value with a flag byte, living inside an entry of a property collection. A plain
// abstract class: no reference count, never released through this interface.
#include <cstdint>

#include "values/PropTypes.h"

// The single value types by kind, each kind in code order: X(stem, value type, code).
#define Z_PROPS_INTEGER_TYPES(X) \
  X(Bool, bool, 1)               \
  X(Int8, int8_t, 2)             \
  X(UInt8, uint8_t, 3)           \
  X(Int16, int16_t, 4)           \
  X(UInt16, uint16_t, 5)         \
  X(Int32, int32_t, 6)           \
  X(UInt32, uint32_t, 7)         \
  X(Int64, int64_t, 8)           \
  X(UInt64, uint64_t, 9)
#define Z_PROPS_FLOAT_TYPES(X) \
  X(Float, float, 10)          \
  X(Double, double, 11)
#define Z_PROPS_CHAR_TYPES(X) \
  X(Char, char, 12)           \
  X(WChar, char16_t, 13)

// The array types by kind, each kind in code order: X(stem, code).
#define Z_PROPS_INTEGER_ARRAY_TYPES(X) \
  X(BoolArray, 17)                     \
  X(Int8Array, 18)                     \
  X(UInt8Array, 19)                    \
  X(Int16Array, 20)                    \
  X(UInt16Array, 21)                   \
  X(Int32Array, 22)                    \
  X(UInt32Array, 23)                   \
  X(Int64Array, 24)                    \
  X(UInt64Array, 25)
#define Z_PROPS_FLOAT_ARRAY_TYPES(X) \
  X(FloatArray, 26)                  \
  X(DoubleArray, 27)
#define Z_PROPS_CHAR_ARRAY_TYPES(X) \
  X(CharArray, 28)                  \
  X(WCharArray, 29)
#define Z_PROPS_TEXT_ARRAY_TYPES(X) \
  X(StringArray, 30)                \
  X(WStringArray, 31)               \
  X(BlobArray, 32)

// Every single value type and every array type in code order, the order of a property's own
// operations.
#define Z_PROPS_SCALAR_TYPES(X) Z_PROPS_INTEGER_TYPES(X) Z_PROPS_FLOAT_TYPES(X) Z_PROPS_CHAR_TYPES(X)
#define Z_PROPS_ARRAY_TYPES(X) \
  Z_PROPS_INTEGER_ARRAY_TYPES(X) Z_PROPS_FLOAT_ARRAY_TYPES(X) Z_PROPS_CHAR_ARRAY_TYPES(X) Z_PROPS_TEXT_ARRAY_TYPES(X)

namespace Z::Props {

class IProp {
 public:
  virtual uint32_t CopyFrom(const IProp* source) = 0;
  virtual bool Equals(const IProp* other) const = 0;
  virtual uint32_t GetType() const = 0;

#define Z_PROP_SCALAR_SLOTS(Stem, T, Code)                          \
  virtual T Get##Stem(uint32_t* status, T defaultValue) const = 0; \
  virtual uint32_t Set##Stem(T value) = 0;
  Z_PROPS_SCALAR_TYPES(Z_PROP_SCALAR_SLOTS)
#undef Z_PROP_SCALAR_SLOTS

  virtual const View* GetString(uint32_t* status, const View* defaultValue) const = 0;
  virtual uint32_t SetString(const char* text) = 0;
  virtual uint32_t SetString(const char* data, uint16_t length) = 0;
  virtual uint32_t SetString(const View* value) = 0;
  virtual const View* GetWString(uint32_t* status, const View* defaultValue) const = 0;
  virtual uint32_t SetWString(const char16_t* text) = 0;
  virtual uint32_t SetWString(const char16_t* data, uint16_t length) = 0;
  virtual uint32_t SetWString(const View* value) = 0;
  virtual const View* GetBlob(uint32_t* status, const View* defaultValue) const = 0;
  virtual uint32_t SetBlob(const void* data, uint16_t size) = 0;
  virtual uint32_t SetBlob(const View* value) = 0;

  // For the text and blob arrays the elements are View records.
#define Z_PROP_ARRAY_SLOTS(Stem, Code)                                                  \
  virtual const View* Get##Stem(uint32_t* status, const View* defaultValue) const = 0; \
  virtual uint32_t Set##Stem(const void* elements, uint16_t count) = 0;                \
  virtual uint32_t Set##Stem(const View* value) = 0;
  Z_PROPS_ARRAY_TYPES(Z_PROP_ARRAY_SLOTS)
#undef Z_PROP_ARRAY_SLOTS

  virtual uint8_t GetFlag() const = 0;
  virtual uint32_t SetFlag(uint8_t flag) = 0;

  virtual ~IProp() = default;
};

}  // namespace Z::Props
