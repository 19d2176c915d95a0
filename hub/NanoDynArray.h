#pragma once
// A growable array of plain records in a Nano environment. It starts with room for Initial
// elements, doubles while below Limit / 2 and then grows by exactly the element asked for, and
// never holds more than Limit. Element destructors never run; what elements point to is their
// owner's to release.
//
//   using Classes = Nano::Util::DynArray<ClassInfo, 10, 100000>;
//   Classes* classes = Classes::Create(env);
//   ClassInfo* slot = nullptr;
//   if (uint32_t rc = classes->Append(&slot)) return rc;  // 7 full, 22 no memory
//   *slot = ClassInfo{...};
//   classes->Release();
//
// Addresses of elements stay valid only until the next growth: keep indexes.
#include <cstdint>
#include <type_traits>

#include "hub/NanoObject.h"

namespace Z::Nano::Util {

template <typename T, uint64_t Initial, uint64_t Limit>
class DynArray : public Object<DynArray<T, Initial, Limit>> {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");
  static_assert(Initial > 0 && Limit > 0);

 public:
  static constexpr uint64_t kInitial = Initial;
  static constexpr uint64_t kLimit = Limit;

  // An empty array (no element buffer yet) with count 1, or null.
  static DynArray* Create(Environment* environment) { return New<DynArray>(environment); }

  explicit DynArray(Environment* environment) : Object<DynArray>(environment) {}
  ~DynArray() override { Free(this->GetAllocator(), elements_); }

  // Makes room for one more element and points `slot` at it, not cleared: 0; 7 when the array
  // holds Limit elements; 22 when the memory cannot be had (the array unchanged).
  uint32_t Append(T** slot) {
    if (count_ > Limit - 1) return 7;
    if (count_ + 1 > capacity_) {
      const uint64_t capacity = Grown();
      if (capacity > UINT64_MAX / sizeof(T)) return 22;
      void* moved = Realloc(this->GetAllocator(), elements_, capacity * sizeof(T));
      if (moved == nullptr) return 22;
      elements_ = static_cast<T*>(moved);
      capacity_ = capacity;
    }
    *slot = elements_ + count_++;
    return 0;
  }

  uint32_t Append(const T& value) {
    T* slot = nullptr;
    if (uint32_t rc = Append(&slot)) return rc;
    *slot = value;
    return 0;
  }

  uint64_t Count() const { return count_; }
  uint64_t Capacity() const { return capacity_; }
  T* Data() { return elements_; }
  const T* Data() const { return elements_; }
  T& operator[](uint64_t index) { return elements_[index]; }
  const T& operator[](uint64_t index) const { return elements_[index]; }
  T* begin() { return elements_; }
  T* end() { return elements_ + count_; }
  const T* begin() const { return elements_; }
  const T* end() const { return elements_ + count_; }

 private:
  // The capacity for one element more than count_.
  uint64_t Grown() const {
    if (capacity_ == 0) return Initial;
    uint64_t capacity = capacity_;
    while (capacity < count_ + 1) capacity = capacity >= Limit / 2 ? count_ + 1 : capacity * 2;
    return capacity;
  }

  T* elements_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace Z::Nano::Util
