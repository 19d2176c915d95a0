#include "values/PropV1.h"

#include <cstring>

#include "sdk/ZMem.h"
#include "values/PropAccess.h"

namespace Z::Props {
namespace {

// Empty blobs and arrays point here rather than at nothing, so that a copy of one through its
// view never looks like a blob without data; it is never freed.
const uint64_t kEmptyBlock = 0;

void* Allocate(uint64_t size) { return ZMem::Allocate(ZMem::kProps, size); }

// Frees a block of a value; the shared empty block is left alone.
void FreeBlock(const void* block) {
  if (block != nullptr && block != &kEmptyBlock) ZMem::Free(ZMem::kProps, const_cast<void*>(block));
}

// A terminated copy of a text (width 1) or a wide text (width 2), or a copy of a blob
// (terminator 0): its own buffer, or null without memory.
const void* CopyItem(const void* data, uint16_t length, uint32_t width, uint32_t terminator) {
  const uint64_t bytes = static_cast<uint64_t>(length) * width;
  if (bytes + terminator == 0) return &kEmptyBlock;
  auto* copy = static_cast<uint8_t*>(Allocate(bytes + terminator));
  if (copy == nullptr) return nullptr;
  if (bytes != 0) std::memcpy(copy, data, bytes);
  std::memset(copy + bytes, 0, terminator);
  return copy;
}

// The layout of the items of a text or blob code (14 to 16): unit width and terminator bytes.
void ItemForm(uint32_t code, uint32_t& width, uint32_t& terminator) {
  width = code == kTypeWString ? 2 : 1;
  terminator = code == kTypeString ? 1 : code == kTypeWString ? 2 : 0;
}

// Frees the items of a text or blob array and the item array itself.
void FreeItems(const View* items, uint16_t count) {
  if (items == nullptr || static_cast<const void*>(items) == &kEmptyBlock) return;
  for (uint16_t i = 0; i < count; ++i) FreeBlock(items[i].data);
  FreeBlock(items);
}

// New buffers holding a copy of a counted value of `code`; false (nothing left allocated)
// without memory.
bool CopyValue(uint32_t code, const void* data, uint16_t length, View& out) {
  out.length = length;
  if (code >= kTypeString && code <= kTypeBlob) {
    uint32_t width = 0;
    uint32_t terminator = 0;
    ItemForm(code, width, terminator);
    out.data = CopyItem(data, length, width, terminator);
    return out.data != nullptr;
  }
  if (code < kTypeStringArray) {
    out.data = CopyItem(data, length, ElementWidth(code), 0);
    return out.data != nullptr;
  }
  if (length == 0) {
    out.data = &kEmptyBlock;
    return true;
  }
  auto* items = static_cast<View*>(Allocate(static_cast<uint64_t>(length) * sizeof(View)));
  if (items == nullptr) return false;
  for (uint16_t i = 0; i < length; ++i) items[i] = View{0, nullptr};
  uint32_t width = 0;
  uint32_t terminator = 0;
  ItemForm(code - kArrayOffset, width, terminator);
  const View* source = static_cast<const View*>(data);
  for (uint16_t i = 0; i < length; ++i) {
    const View item = source[i];
    const void* copy = CopyItem(item.data, item.length, width, terminator);
    if (copy == nullptr) {
      FreeItems(items, length);
      return false;
    }
    items[i] = View{item.length, copy};
  }
  out.data = items;
  return true;
}

// Texts agree up to and including their first terminator, never past `length` units.
template <typename Unit>
bool SameText(const View& a, const View& b) {
  if (a.length != b.length) return false;
  const Unit* x = static_cast<const Unit*>(a.data);
  const Unit* y = static_cast<const Unit*>(b.data);
  for (uint32_t i = 0; i < a.length; ++i) {
    if (x[i] != y[i]) return false;
    if (x[i] == 0) return true;
  }
  return true;
}

bool SameBytes(const View& a, const View& b, uint32_t width) {
  if (a.length != b.length) return false;
  const uint64_t bytes = static_cast<uint64_t>(a.length) * width;
  return bytes == 0 || std::memcmp(a.data, b.data, bytes) == 0;
}

// Counts units up to the terminator, stopping once the count is past what a view can hold.
template <typename Unit>
uint64_t BoundedLength(const Unit* text) {
  uint64_t length = 0;
  while (length <= UINT16_MAX && text[length] != 0) ++length;
  return length;
}

// Equality of two single values of the same code.
template <typename T>
bool SameScalar(const IProp* a, const IProp* b, T (IProp::*get)(uint32_t*, T) const) {
  return (a->*get)(nullptr, T{}) == (b->*get)(nullptr, T{});
}

}  // namespace

// Texts are measured here; the pointer-and-length form does the rest.
uint32_t PropV1::SetString(const char* text) {
  if (text == nullptr) return 16;
  const uint64_t length = BoundedLength(text);
  if (length > UINT16_MAX) return 7;
  return SetCounted(kTypeString, text, static_cast<uint16_t>(length));
}

uint32_t PropV1::SetWString(const char16_t* text) {
  if (text == nullptr) return 16;
  const uint64_t length = BoundedLength(text);
  if (length > UINT16_MAX) return 7;
  return SetCounted(kTypeWString, text, static_cast<uint16_t>(length));
}

// The copy is complete before the old value goes, so a view of the property's own value may be
// given.
uint32_t PropV1::SetCounted(uint32_t code, const void* data, uint16_t length) {
  if (code == kTypeBlob && data == nullptr) return 16;
  View fresh{0, nullptr};
  if (!CopyValue(code, data, length, fresh)) return 22;
  ReleaseValue();
  type_ = code;
  store_.view = fresh;
  return 0;
}

// Counted values own their buffers; scalars hold nothing.
void PropV1::ReleaseValue() {
  if (type_ >= kTypeString && type_ < kTypeStringArray) {
    FreeBlock(store_.view.data);
  } else if (type_ >= kTypeStringArray && type_ <= kTypeLast) {
    FreeItems(store_.view.Items(), store_.view.length);
  }
  type_ = kTypeBool;
  store_.raw = 0;
}

// A deep copy of type and value through the source's own getters; the flag stays.
uint32_t PropV1::CopyFrom(const IProp* source) {
  const uint32_t code = source->GetType();
  switch (code) {
#define Z_PROPV1_COPY_SCALAR(Stem, T, Code) \
  case Code: return Set##Stem(source->Get##Stem(nullptr, T{}));
    Z_PROPS_SCALAR_TYPES(Z_PROPV1_COPY_SCALAR)
#undef Z_PROPV1_COPY_SCALAR
    default: break;
  }
  if (!IsValidType(code)) return 16;
  const View* value = CountedView(source, code);
  return SetCounted(code, value->data, value->length);
}

// Same code and equal value; floats by IEEE comparison, arrays of floats by their bytes.
bool PropV1::Equals(const IProp* other) const {
  const uint32_t code = other->GetType();
  if (code != type_ || !IsValidType(code)) return false;
  switch (code) {
#define Z_PROPV1_SAME_SCALAR(Stem, T, Code) \
  case Code: return SameScalar<T>(this, other, &IProp::Get##Stem);
    Z_PROPS_SCALAR_TYPES(Z_PROPV1_SAME_SCALAR)
#undef Z_PROPV1_SAME_SCALAR
    default: break;
  }
  const View& mine = store_.view;
  const View& theirs = *CountedView(other, code);
  if (code == kTypeString) return SameText<char>(mine, theirs);
  if (code == kTypeWString) return SameText<char16_t>(mine, theirs);
  if (code == kTypeBlob) return SameBytes(mine, theirs, 1);
  if (code < kTypeStringArray) return SameBytes(mine, theirs, ElementWidth(code));
  if (mine.length != theirs.length) return false;
  for (uint16_t i = 0; i < mine.length; ++i) {
    const View a = mine.Items()[i];
    const View b = theirs.Items()[i];
    const bool same = code == kTypeStringArray    ? SameText<char>(a, b)
                      : code == kTypeWStringArray ? SameText<char16_t>(a, b)
                                                  : SameBytes(a, b, 1);
    if (!same) return false;
  }
  return true;
}

}  // namespace Z::Props
