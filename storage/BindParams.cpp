/*
 * Collects the values to bind for one statement execution, copying text and blobs to the database
 * heap so that they outlive the caller's buffers. The copying adders make their copy first and
 * hand it to Add as an owned value with MemFree as destructor; when Add refuses it, they free it
 * themselves. The array of values is separate storage: it starts inside the list and moves to the
 * STL heap when it outgrows that room.
 */
#include "storage/BindParams.h"

#include <cstring>
#include <new>
#include <string>

#include "sdk/ZMem.h"
#include "storage/DBMem.h"

namespace Z::DBSQLite {
namespace {

// A heap copy of `count` units starting at `text`, terminator included; null without memory.
template <typename C>
C* CopyTerminated(const C* text, uint64_t& count) {
  count = std::char_traits<C>::length(text);
  // The count leaves out the terminator but the block includes it: u"abc" gives a count of 3 and
  // takes 8 bytes.
  void* block = MemAlloc((count + 1) * sizeof(C));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text, (count + 1) * sizeof(C));
  return static_cast<C*>(block);
}

template <typename C>
uint32_t AddCopy(BindParams& list, const C* text, uint32_t kind) {
  if (text == nullptr) return 16;
  uint64_t count = 0;
  C* copy = CopyTerminated(text, count);
  if (copy == nullptr) return 22;
  BindParam param = kind == kBindText
                        ? BindParam::Text(reinterpret_cast<const char*>(copy), count, kCopyOwned, &MemFree)
                        : BindParam::Text16(reinterpret_cast<const char16_t*>(copy), count, kCopyOwned, &MemFree);
  const uint32_t status = list.Add(param);
  if (status != 0) MemFree(copy);
  return status;
}

bool IsOwnedBytes(const BindParam& param) {
  return (param.kind == kBindText || param.kind == kBindText16 || param.kind == kBindBlob) &&
         param.copyMode == kCopyOwned && param.value.pointer != nullptr && param.destructor != nullptr;
}

}  // namespace

BindParams::~BindParams() {
  // Releases only the array, not the values' bytes, so Free calls Clear first. The inline array is
  // part of the list's own block.
  if (data_ != inline_) ZMem::Free(ZMem::kStl, data_);
}

BindParams* BindParams::New() {
  void* block = MemAlloc(sizeof(BindParams));
  if (block == nullptr) return nullptr;
  return new (block) BindParams();
}

void BindParams::Free(BindParams* list) {
  if (list == nullptr) return;
  list->Clear();
  list->~BindParams();
  MemFree(list);
}

void BindParams::Clear() {
  for (BindParam& param : *this) {
    if (IsOwnedBytes(param)) param.destructor(const_cast<void*>(param.value.pointer));
  }
  // The array and its capacity stay, so refilling needs no new block.
  size_ = 0;
}

// Values past the inline ones move, all together, to a block that doubles as it fills.
uint32_t BindParams::Add(const BindParam& param) {
  if (size_ == capacity_) {
    auto* grown = static_cast<BindParam*>(ZMem::Allocate(ZMem::kStl, 2 * capacity_ * sizeof(BindParam)));
    // Nothing has changed yet, so the list stays usable as it was.
    if (grown == nullptr) return 22;
    // The fifth value moves four into room for 8. Their pointers move along, so no destructor
    // runs.
    std::memcpy(grown, data_, size_ * sizeof(BindParam));
    if (data_ != inline_) ZMem::Free(ZMem::kStl, data_);
    data_ = grown;
    capacity_ *= 2;
  }
  data_[size_++] = param;
  return 0;
}

uint32_t BindParams::AddText(const char* text) { return AddCopy(*this, text, kBindText); }

uint32_t BindParams::AddText16(const char16_t* text) { return AddCopy(*this, text, kBindText16); }

uint32_t BindParams::AddBlob(const void* bytes, uint64_t size) {
  if (bytes == nullptr && size > 0) return 16;
  // SQLite binds a null pointer as NULL, so an empty blob still gets a block.
  void* copy = MemAlloc(size > 0 ? size : 1);
  if (copy == nullptr) return 22;
  if (size > 0) std::memcpy(copy, bytes, size);
  const uint32_t status = Add(BindParam::Blob(copy, size, kCopyOwned, &MemFree));
  if (status != 0) MemFree(copy);
  return status;
}

}  // namespace Z::DBSQLite
