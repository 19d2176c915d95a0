#pragma once
#include <cstdint>
#include <cstring>

#include "values/IProp.h"

namespace Z::Props {

// The one property implementation. Scalars live in the property; counted values (texts, blobs,
// arrays) in buffers of its own on the property-data heap, replaced only after the new copy is
// complete. The collection calls the non-virtual forms below directly on its look-up paths.
class PropV1 final : public IProp {
 public:
  PropV1() = default;
  ~PropV1() override { ReleaseValue(); }
  PropV1(const PropV1&) = delete;
  PropV1& operator=(const PropV1&) = delete;

  uint32_t CopyFrom(const IProp* source) override;
  bool Equals(const IProp* other) const override;
  uint32_t GetType() const override { return type_; }

#define Z_PROPV1_SCALAR(Stem, T, Code)                                                        \
  T Get##Stem(uint32_t* status, T defaultValue) const override {                             \
    return GetScalar<Code, T>(status, defaultValue);                                          \
  }                                                                                           \
  uint32_t Set##Stem(T value) override { return SetScalar<Code, T>(value); }
  Z_PROPS_SCALAR_TYPES(Z_PROPV1_SCALAR)
#undef Z_PROPV1_SCALAR

  const View* GetString(uint32_t* status, const View* defaultValue) const override {
    return GetCounted(kTypeString, status, defaultValue);
  }
  uint32_t SetString(const char* text) override;
  uint32_t SetString(const char* data, uint16_t length) override {
    return SetCounted(kTypeString, data, length);
  }
  uint32_t SetString(const View* value) override { return SetCounted(kTypeString, value->data, value->length); }
  const View* GetWString(uint32_t* status, const View* defaultValue) const override {
    return GetCounted(kTypeWString, status, defaultValue);
  }
  uint32_t SetWString(const char16_t* text) override;
  uint32_t SetWString(const char16_t* data, uint16_t length) override {
    return SetCounted(kTypeWString, data, length);
  }
  uint32_t SetWString(const View* value) override { return SetCounted(kTypeWString, value->data, value->length); }
  const View* GetBlob(uint32_t* status, const View* defaultValue) const override {
    return GetCounted(kTypeBlob, status, defaultValue);
  }
  uint32_t SetBlob(const void* data, uint16_t size) override { return SetCounted(kTypeBlob, data, size); }
  uint32_t SetBlob(const View* value) override { return SetCounted(kTypeBlob, value->data, value->length); }

#define Z_PROPV1_ARRAY(Stem, Code)                                                              \
  const View* Get##Stem(uint32_t* status, const View* defaultValue) const override {           \
    return GetCounted(Code, status, defaultValue);                                              \
  }                                                                                             \
  uint32_t Set##Stem(const void* elements, uint16_t count) override {                           \
    return SetCounted(Code, elements, count);                                                   \
  }                                                                                             \
  uint32_t Set##Stem(const View* value) override { return SetCounted(Code, value->data, value->length); }
  Z_PROPS_ARRAY_TYPES(Z_PROPV1_ARRAY)
#undef Z_PROPV1_ARRAY

  uint8_t GetFlag() const override { return flag_; }
  uint32_t SetFlag(uint8_t flag) override {
    flag_ = flag;
    return 0;
  }

  // The getter of a single-value code: 0 and the value, or 17 and the default.
  template <uint32_t Code, typename T>
  T GetScalar(uint32_t* status, T defaultValue) const {
    static_assert(sizeof(T) == ScalarWidth(Code), "the code's own value type");
    if (type_ != Code) {
      if (status != nullptr) *status = 17;
      return defaultValue;
    }
    if (status != nullptr) *status = 0;
    T value;
    std::memcpy(&value, &store_.raw, sizeof(T));
    return value;
  }
  // Retypes the property to a single-value code; never fails.
  template <uint32_t Code, typename T>
  uint32_t SetScalar(T value) {
    static_assert(sizeof(T) == ScalarWidth(Code), "the code's own value type");
    ReleaseValue();
    type_ = Code;
    store_.raw = 0;
    if constexpr (Code == kTypeBool) {
      store_.raw = value ? 1 : 0;
    } else {
      std::memcpy(&store_.raw, &value, sizeof(T));
    }
    return 0;
  }
  // The property's own view of a counted code (14 to 32), or the default with 17.
  const View* GetCounted(uint32_t code, uint32_t* status, const View* defaultValue) const {
    if (type_ != code) {
      if (status != nullptr) *status = 17;
      return defaultValue;
    }
    if (status != nullptr) *status = 0;
    return &store_.view;
  }
  // Copies `length` bytes, units, elements or items of a counted code into new buffers, then
  // drops the old value. 16 for a blob without data, 22 (nothing changed) without memory.
  uint32_t SetCounted(uint32_t code, const void* data, uint16_t length);
  // Back to the fresh state: bool false, flag 0.
  void Reset() {
    ReleaseValue();
    type_ = kTypeBool;
    store_.raw = 0;
    flag_ = 0;
  }

 private:
  void ReleaseValue();

  union Store {
    uint64_t raw;
    View view;
  };

  uint32_t type_ = kTypeBool;
  uint8_t flag_ = 0;
  Store store_{0};
};

}  // namespace Z::Props
