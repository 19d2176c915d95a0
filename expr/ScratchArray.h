#pragma once
// A growable array of plain records for one compile: the first Inline elements live inside the
// object (typical texts need no allocation), the rest in the compile's Nano environment.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hub/NanoEnvironment.h"

namespace Z::Expr {

template <typename T, uint64_t Inline>
class ScratchArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements move with memcpy");
  static_assert(Inline > 0, "the first growth doubles the inline room");

 public:
  explicit ScratchArray(Nano::Environment* environment) : environment_(environment) {}
  ~ScratchArray() {
    if (data_ != local_) Nano::Free(environment_, data_);
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  // Room for at least capacity elements; false without memory (the contents stay).
  bool Reserve(uint64_t capacity) {
    if (capacity <= capacity_) return true;
    uint64_t grown = capacity_;
    while (grown < capacity) {
      if (grown > UINT64_MAX / 2 / sizeof(T)) return false;
      grown *= 2;
    }
    T* moved = nullptr;
    if (data_ == local_) {
      moved = static_cast<T*>(Nano::Alloc(environment_, grown * sizeof(T)));
      if (moved != nullptr) std::memcpy(static_cast<void*>(moved), local_, size_ * sizeof(T));
    } else {
      moved = static_cast<T*>(Nano::Realloc(environment_, data_, grown * sizeof(T)));
    }
    if (moved == nullptr) return false;
    data_ = moved;
    capacity_ = grown;
    return true;
  }
  bool Push(const T& value) {
    if (size_ == capacity_ && !Reserve(size_ + 1)) return false;
    data_[size_++] = value;
    return true;
  }
  void Pop() { --size_; }
  void Resize(uint64_t size) { size_ = size; }  // within the reserved room

  T* Data() { return data_; }
  const T* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  T& operator[](uint64_t index) { return data_[index]; }
  T& Back() { return data_[size_ - 1]; }

 private:
  Nano::Environment* environment_;
  T local_[Inline];
  T* data_ = local_;
  uint64_t size_ = 0;
  uint64_t capacity_ = Inline;
};

}  // namespace Z::Expr
