#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sdk/ZMem.h"

namespace Z {

// The explicit stack of the tree walks (copy, hash, comparison, writing) and of the reader's
// waiting children. The first frames sit inside the object; deeper walks grow it on the values
// heap, so a deep tree costs heap memory and never thread stack.
template <typename Frame, uint32_t kInline = 32>
class ValueWorkStack {
  static_assert(std::is_trivially_copyable_v<Frame>, "frames are moved with memcpy");

 public:
  ValueWorkStack() = default;
  ~ValueWorkStack() {
    if (frames_ != inline_) ZMem::Free(ZMem::kValue, frames_);
  }
  ValueWorkStack(const ValueWorkStack&) = delete;
  ValueWorkStack& operator=(const ValueWorkStack&) = delete;

  bool Empty() const { return count_ == 0; }
  uint64_t Size() const { return count_; }
  Frame& Top() { return frames_[count_ - 1]; }
  Frame* At(uint64_t index) { return frames_ + index; }
  void Pop() { --count_; }
  // Drops the frames from `size` on.
  void Cut(uint64_t size) { count_ = size; }
  // False when the stack cannot grow; it is unchanged then.
  bool Push(const Frame& frame) {
    if (count_ == capacity_ && !Grow()) return false;
    frames_[count_++] = frame;
    return true;
  }

 private:
  bool Grow() {
    const uint64_t capacity = capacity_ * 2;
    auto* frames = static_cast<Frame*>(ZMem::Allocate(ZMem::kValue, capacity * sizeof(Frame)));
    if (frames == nullptr) return false;
    std::memcpy(static_cast<void*>(frames), frames_, count_ * sizeof(Frame));
    if (frames_ != inline_) ZMem::Free(ZMem::kValue, frames_);
    frames_ = frames;
    capacity_ = capacity;
    return true;
  }

  Frame inline_[kInline];
  Frame* frames_ = inline_;
  uint64_t count_ = 0;
  uint64_t capacity_ = kInline;
};

}  // namespace Z
