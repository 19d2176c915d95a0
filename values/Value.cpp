#include "values/Value.h"

#include <cstring>
#include <new>

#include "cx/DynMemPool.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/xxHash64.h"
#include "sdk/Buffer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ZMem.h"
#include "values/JSONValueReader.h"
#include "values/JSONValueWriter.h"
#include "values/ValueWorkStack.h"

namespace Z {
namespace {

const SDK::ClassRegistration kRegistration{Value::kClassId, &Value::Create};

constexpr uint32_t kMaxCount = 0x7FFFFFFF;
constexpr uint64_t kHashSeed = 0xFFFFFFFFFFFFFFC5ull;

void* Allocate(uint64_t size) { return ZMem::Allocate(ZMem::kValue, size); }
// Keeps the contents; a null block is a new one. Null (block unchanged) without memory.
void* Reallocate(void* block, uint64_t size) { return ZMem::Reallocate(ZMem::Heap(ZMem::kValue), block, size); }
void Free(void* block) {
  if (block != nullptr) ZMem::Free(ZMem::kValue, block);
}

// References that containers give up, waiting to be released. Releasing a value releases its
// children; done directly, a deep tree would nest one call per level. The outermost release on
// a thread drains this stack in a loop, and every release under it only stacks. Children are
// stacked last first, so a tree goes in the order it was built, which suits the heap.
class ReleaseStack {
 public:
  static constexpr uint32_t kInline = 64;

  bool draining;

  // False without memory; the caller then releases directly.
  bool Push(IValue* value) {
    if (size_ == Capacity() && !Grow()) return false;
    Items()[size_++] = value;
    return true;
  }
  IValue* Pop() { return size_ == 0 ? nullptr : Items()[--size_]; }
  // Gives back a grown block once the stack is empty again.
  void Reset() {
    Free(heap_);
    heap_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

 private:
  IValue** Items() { return heap_ != nullptr ? heap_ : inline_; }
  uint64_t Capacity() const { return heap_ != nullptr ? capacity_ : kInline; }
  bool Grow() {
    const uint64_t capacity = Capacity() * 2;
    auto* items = static_cast<IValue**>(Allocate(capacity * sizeof(IValue*)));
    if (items == nullptr) return false;
    std::memcpy(items, Items(), size_ * sizeof(IValue*));
    Free(heap_);
    heap_ = items;
    capacity_ = capacity;
    return true;
  }

  uint64_t size_;
  uint64_t capacity_;
  IValue** heap_;
  IValue* inline_[kInline];
};

thread_local ReleaseStack releaseStack;

// Releases children that a container has already taken out of its lists, first to last.
// Children whose link names the container are unlinked first, so that nobody who still holds
// one can reach the container after it is gone.
template <typename ChildAtIndex>
void ReleaseChildren(const IValue* container, uint32_t count, ChildAtIndex child) {
  for (uint32_t i = 0; i < count; ++i) {
    IValue* c = child(i);
    if (c->GetParent() == container) c->SetParent(nullptr);
  }
  ReleaseStack& stack = releaseStack;
  if (stack.draining) {
    for (uint32_t i = count; i-- > 0;) {
      if (!stack.Push(child(i))) child(i)->Release();
    }
    return;
  }
  stack.draining = true;
  for (uint32_t i = 0; i < count; ++i) {
    child(i)->Release();
    while (IValue* next = stack.Pop()) next->Release();
  }
  stack.Reset();
  stack.draining = false;
}

bool IsContainer(ValueKind kind) { return kind == ValueKind::Array || kind == ValueKind::Object; }
bool IsKnown(ValueKind kind) { return static_cast<uint32_t>(kind) <= static_cast<uint32_t>(ValueKind::Object); }

// A child count of a container, as the walks read it.
int32_t ChildCount(const IValue* container) {
  return container->GetKind() == ValueKind::Array ? container->ArrayCount() : container->MemberCount();
}
const IValue* ChildAt(const IValue* container, int32_t index) {
  return container->GetKind() == ValueKind::Array ? container->Element(index) : container->MemberValue(index);
}

// Sets a scalar of the source's kind on the destination; the setter's status.
uint32_t CopyScalar(IValue* destination, const IValue* source) {
  switch (source->GetKind()) {
    case ValueKind::Null:
      return destination->SetNull();
    case ValueKind::Bool:
      return destination->SetBool(source->GetBool(false));
    case ValueKind::Int:
      return destination->SetInt(source->GetInt(0));
    case ValueKind::Double:
      return destination->SetDouble(source->GetDouble(0.0));
    case ValueKind::String:
      // Up to the first NUL: the text is copied, not the stored length.
      return destination->SetString(source->GetString(""));
    case ValueKind::Binary:
      return destination->SetBinary(source->GetBinaryData(static_cast<const void*>(nullptr)),
                                    source->GetBinarySize(0));
    default:
      return 16;
  }
}

// True when `ancestor` is reached by climbing the parent links from `value`.
bool HasAncestor(const IValue* value, const IValue* ancestor) {
  for (const IValue* p = value->GetParent(); p->IsValid(); p = p->GetParent()) {
    if (p == ancestor) return true;
  }
  return false;
}

// The byte stream of the content hash, fed to the digest in blocks.
class HashFeed {
 public:
  HashFeed() { hash_.Init(&kHashSeed); }

  void Tag(uint32_t tag) {
    uint8_t bytes[4] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                        static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24)};
    Bytes(bytes, 4);
  }
  void Word(uint64_t word) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    Bytes(bytes, 8);
  }
  void Bytes(const void* data, uint64_t length) {
    if (length > sizeof(buffer_) - used_) {
      Flush();
      if (length >= sizeof(buffer_)) {
        hash_.Update(data, length);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, length);
    used_ += length;
  }
  uint64_t Digest() {
    Flush();
    uint8_t digest[8];
    hash_.Final(digest);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
    return value;
  }

  // A scalar's tag and payload, or a container's opening tag.
  void Open(const IValue* value) {
    const ValueKind kind = value->GetKind();
    switch (kind) {
      case ValueKind::Null:
        Tag(1);
        break;
      case ValueKind::Bool: {
        Tag(2);
        const uint8_t b = value->GetBool(false) ? 1 : 0;
        Bytes(&b, 1);
        break;
      }
      case ValueKind::Int:
        Tag(3);
        Word(static_cast<uint64_t>(value->GetInt(0)));
        break;
      case ValueKind::Double: {
        Tag(4);
        const double d = value->GetDouble(0.0);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        Word(bits);
        break;
      }
      case ValueKind::String:
        Tag(5);
        Bytes(value->GetString(""), value->GetStringLength(0));
        break;
      case ValueKind::Binary:
        Tag(6);
        if (value->GetBinarySize(0) != 0) {
          Bytes(value->GetBinaryData(static_cast<const void*>(nullptr)), value->GetBinarySize(0));
        }
        break;
      case ValueKind::Array:
        Tag(7);
        break;
      case ValueKind::Object:
        Tag(9);
        break;
      default:
        break;
    }
  }

 private:
  void Flush() {
    if (used_ == 0) return;
    hash_.Update(buffer_, used_);
    used_ = 0;
  }

  CX::Hash::xxHash64 hash_;
  uint64_t used_ = 0;
  uint8_t buffer_[4096];
};

// Scalars of equal kind compare equal.
bool ScalarsEqual(const IValue* a, const IValue* b) {
  switch (a->GetKind()) {
    case ValueKind::Invalid:
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return a->GetBool(false) == b->GetBool(false);
    case ValueKind::Int:
      return a->GetInt(0) == b->GetInt(0);
    case ValueKind::Double: {
      const double x = a->GetDouble(0.0);
      const double y = b->GetDouble(0.0);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ValueKind::String: {
      const uint64_t n = a->GetStringLength(0);
      return n == b->GetStringLength(0) && std::memcmp(a->GetString(""), b->GetString(""), n) == 0;
    }
    case ValueKind::Binary: {
      const uint64_t n = a->GetBinarySize(0);
      if (n != b->GetBinarySize(0)) return false;
      return n == 0 || std::memcmp(a->GetBinaryData(static_cast<const void*>(nullptr)),
                                   b->GetBinaryData(static_cast<const void*>(nullptr)), n) == 0;
    }
    default:
      return false;
  }
}

// Holds a new reader or writer object for one call.
class CallObject {
 public:
  explicit CallObject(IObject* object) : object_(object) {}
  ~CallObject() {
    if (object_ != nullptr) object_->Release();
  }
  CallObject(const CallObject&) = delete;
  CallObject& operator=(const CallObject&) = delete;
  bool Made() const { return object_ != nullptr; }

 private:
  IObject* object_;
};

}  // namespace

IObject* Value::Create(IObject* outer) { return Make(outer); }

IValue* Value::New() { return Make(nullptr); }

Value* Value::SharedInvalid() {
  // Built in static storage and never destroyed: every user may still hold it at exit, and
  // it stays out of the live-object count.
  static Value* const invalid = [] {
    alignas(Value) static unsigned char room[sizeof(Value)];
    return new (room) Value(Kind::Invalid);
  }();
  return invalid;
}

Value::~Value() { SetNull(); }

uint32_t Value::Release() const { return const_cast<Value*>(this)->Release(); }

uint32_t Value::Release() {
  if (kind_ == Kind::Invalid) return 0;
  return Object::Release();
}

IValue* Value::GetParent() {
  if (parent_ != nullptr) return parent_;
  return SharedInvalid();
}

const IValue* Value::GetParent() const {
  if (parent_ != nullptr) return parent_;
  return SharedInvalid();
}

IValue* Value::Invalid() { return SharedInvalid(); }
const IValue* Value::Invalid() const { return SharedInvalid(); }

void Value::DropPayload() {
  switch (kind_) {
    case Kind::String:
      if (textLength_ == kHeapText) Free(payload_.string.text);
      textLength_ = 0;
      break;
    case Kind::Binary:
      Free(payload_.binary.data);
      break;
    case Kind::Array: {
      // Out of the list first: releases may run code that looks at this value.
      IValue** items = payload_.array.items;
      const uint32_t count = payload_.array.count;
      payload_ = Payload{};
      ReleaseChildren(this, count, [items](uint32_t i) { return items[i]; });
      Free(items);
      break;
    }
    case Kind::Object: {
      MemberEntry* items = payload_.object.items;
      const uint32_t count = payload_.object.count;
      payload_ = Payload{};
      for (uint32_t i = 0; i < count; ++i) items[i].key.Free();
      ReleaseChildren(this, count, [items](uint32_t i) { return items[i].value; });
      Free(items);
      break;
    }
    default:
      break;
  }
  payload_ = Payload{};
}

uint32_t Value::SetKind(Kind kind) {
  if (kind == Kind::Invalid || !IsKnown(kind)) return 16;
  if (kind_ == Kind::Invalid) return 17;
  if (kind == kind_) {
    // Same kind: containers and texts are emptied, scalars stay.
    if (kind == Kind::String || kind == Kind::Binary || IsContainer(kind)) DropPayload();
    return 0;
  }
  DropPayload();
  kind_ = kind;
  return 0;
}

uint32_t Value::SetNull() {
  if (kind_ == Kind::Invalid) return 17;
  DropPayload();
  kind_ = Kind::Null;
  return 0;
}

uint32_t Value::SetBool(bool value) {
  if (uint32_t rc = SetKind(Kind::Bool)) return rc;
  payload_.boolean = value;
  return 0;
}

bool Value::GetBool(bool defaultValue) const { return kind_ == Kind::Bool ? payload_.boolean : defaultValue; }

uint32_t Value::SetInt(int64_t value) {
  if (uint32_t rc = SetKind(Kind::Int)) return rc;
  payload_.integer = value;
  return 0;
}

int64_t Value::GetInt(int64_t defaultValue) const { return kind_ == Kind::Int ? payload_.integer : defaultValue; }

uint32_t Value::SetDouble(double value) {
  if (uint32_t rc = SetKind(Kind::Double)) return rc;
  payload_.number = value;
  return 0;
}

double Value::GetDouble(double defaultValue) const { return kind_ == Kind::Double ? payload_.number : defaultValue; }

uint32_t Value::SetString(const char* bytes, uint64_t length) {
  if (bytes == nullptr) return 16;
  if (kind_ == Kind::Invalid) return 17;
  // The copy is made before the old payload goes, so the bytes may come from this value.
  if (length <= kInlineText) {
    char local[sizeof payload_.inlineText] = {};
    std::memcpy(local, bytes, length);
    SetKind(Kind::String);
    std::memcpy(payload_.inlineText, local, sizeof local);
    textLength_ = static_cast<uint8_t>(length);
    return 0;
  }
  char* text = length < UINT64_MAX ? static_cast<char*>(Allocate(length + 1)) : nullptr;
  if (text == nullptr) {
    SetKind(Kind::String);
    return 22;
  }
  std::memcpy(text, bytes, length);
  text[length] = '\0';
  SetKind(Kind::String);
  payload_.string.text = text;
  payload_.string.length = length;
  textLength_ = kHeapText;
  return 0;
}

uint32_t Value::SetString(const char* text) {
  if (text == nullptr) return 16;
  return SetString(text, std::strlen(text));
}

const char* Value::GetString(const char* defaultValue) const {
  if (kind_ != Kind::String) return defaultValue;
  return textLength_ == kHeapText ? payload_.string.text : payload_.inlineText;
}

uint64_t Value::GetStringLength(uint64_t defaultValue) const {
  if (kind_ != Kind::String) return defaultValue;
  return textLength_ == kHeapText ? payload_.string.length : textLength_;
}

uint32_t Value::AllocBinary(uint64_t size) {
  if (size == 0) return 16;
  if (kind_ == Kind::Invalid) return 17;
  auto* data = static_cast<uint8_t*>(Allocate(size));
  if (data == nullptr) return 22;
  SetKind(Kind::Binary);
  payload_.binary.data = data;
  payload_.binary.size = size;
  return 0;
}

uint32_t Value::SetBinary(const void* bytes, uint64_t size) {
  if (bytes == nullptr || size == 0) return 16;
  if (kind_ == Kind::Invalid) return 17;
  // Copied before the old block goes, so the bytes may be this value's own.
  auto* data = static_cast<uint8_t*>(Allocate(size));
  if (data == nullptr) return 22;
  std::memcpy(data, bytes, size);
  SetKind(Kind::Binary);
  payload_.binary.data = data;
  payload_.binary.size = size;
  return 0;
}

void* Value::GetBinaryData(void* defaultValue) {
  return kind_ == Kind::Binary ? payload_.binary.data : defaultValue;
}

const void* Value::GetBinaryData(const void* defaultValue) const {
  return kind_ == Kind::Binary ? payload_.binary.data : defaultValue;
}

uint64_t Value::GetBinarySize(uint64_t defaultValue) const {
  return kind_ == Kind::Binary ? payload_.binary.size : defaultValue;
}

int32_t Value::ArrayCount() const {
  return kind_ == Kind::Array ? static_cast<int32_t>(payload_.array.count) : 0;
}

IValue* Value::NewChild() {
  Value* child = Make(nullptr);
  if (child == nullptr) return nullptr;
  child->parent_ = this;
  return child;
}

bool Value::GrowElements() {
  auto& list = payload_.array;
  if (list.count < list.capacity) return true;
  if (list.count >= kMaxCount) return false;
  uint64_t capacity = list.capacity < 4 ? 4 : uint64_t{list.capacity} * 2;
  if (capacity > kMaxCount) capacity = kMaxCount;
  auto* items = static_cast<IValue**>(Reallocate(list.items, capacity * sizeof(IValue*)));
  if (items == nullptr) return false;
  list.items = items;
  list.capacity = static_cast<uint32_t>(capacity);
  return true;
}

void Value::PlaceElement(IValue* child, int32_t index) {
  auto& list = payload_.array;
  if (index >= 0 && static_cast<uint32_t>(index) < list.count) {
    std::memmove(list.items + index + 1, list.items + index, (list.count - index) * sizeof(IValue*));
    list.items[index] = child;
  } else {
    list.items[list.count] = child;
  }
  ++list.count;
}

IValue* Value::Element(int32_t index) {
  if (kind_ != Kind::Array && SetKind(Kind::Array) != 0) return SharedInvalid();
  const int64_t count = payload_.array.count;
  if (index >= 0 && index < count) return payload_.array.items[index];
  if (index != -1 && index != count) return SharedInvalid();
  IValue* child = NewChild();
  if (child == nullptr) return SharedInvalid();
  if (!GrowElements()) {
    child->Release();
    return SharedInvalid();
  }
  PlaceElement(child, -1);
  return child;
}

const IValue* Value::Element(int32_t index) const {
  if (kind_ != Kind::Array || index < 0 || static_cast<uint32_t>(index) >= payload_.array.count) {
    return SharedInvalid();
  }
  return payload_.array.items[index];
}

uint32_t Value::InsertElement(IValue* value, int32_t index) {
  if (kind_ != Kind::Array) return 17;
  // The shared invalid value must never get a parent link.
  if (value == nullptr || value->IsInvalid()) return 16;
  if (!GrowElements()) return 22;
  value->AddRef();
  value->SetParent(this);
  PlaceElement(value, index);
  return 0;
}

IValue* Value::AddElement(int32_t index) {
  if (kind_ == Kind::Invalid) return SharedInvalid();
  IValue* child = NewChild();
  if (child == nullptr) return SharedInvalid();
  if ((kind_ != Kind::Array && SetKind(Kind::Array) != 0) || !GrowElements()) {
    child->Release();
    return SharedInvalid();
  }
  PlaceElement(child, index);
  return child;
}

uint32_t Value::RemoveElement(int32_t index) {
  if (kind_ != Kind::Array) return 17;
  auto& list = payload_.array;
  if (index < 0 || static_cast<uint32_t>(index) >= list.count) return 16;
  IValue* child = list.items[index];
  std::memmove(list.items + index, list.items + index + 1, (list.count - index - 1) * sizeof(IValue*));
  --list.count;
  ReleaseChildren(this, 1, [child](uint32_t) { return child; });
  return 0;
}

uint32_t Value::ClearElements() {
  if (kind_ != Kind::Array) return 17;
  DropPayload();
  return 0;
}

int32_t Value::MemberCount() const {
  return kind_ == Kind::Object ? static_cast<int32_t>(payload_.object.count) : 0;
}

const char* Value::MemberName(int32_t index) const {
  if (kind_ != Kind::Object || index < 0 || static_cast<uint32_t>(index) >= payload_.object.count) return nullptr;
  return payload_.object.items[index].key.Text();
}

int64_t Value::FindMember(const char* key, uint64_t keyLength) const {
  const MemberEntry* items = payload_.object.items;
  const uint32_t count = payload_.object.count;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].key.length == keyLength && std::memcmp(items[i].key.Text(), key, keyLength) == 0) return i;
  }
  return -1;
}

bool Value::GrowMembers() {
  auto& list = payload_.object;
  if (list.count < list.capacity) return true;
  if (list.count >= kMaxCount) return false;
  uint64_t capacity = list.capacity < 4 ? 4 : uint64_t{list.capacity} * 2;
  if (capacity > kMaxCount) capacity = kMaxCount;
  auto* items = static_cast<MemberEntry*>(Reallocate(list.items, capacity * sizeof(MemberEntry)));
  if (items == nullptr) return false;
  list.items = items;
  list.capacity = static_cast<uint32_t>(capacity);
  return true;
}

bool Value::MemberKey::Assign(const char* key, uint64_t keyLength) {
  length = keyLength;
  char* text = inlineText;
  if (keyLength > kInline) {
    heap = static_cast<char*>(Allocate(keyLength + 1));
    if (heap == nullptr) return false;
    text = heap;
  }
  std::memcpy(text, key, keyLength);
  text[keyLength] = '\0';
  return true;
}

void Value::MemberKey::Free() {
  if (length > kInline) Z::Free(heap);
}

void Value::AppendMember(const MemberKey& key, IValue* child) {
  auto& list = payload_.object;
  list.items[list.count++] = MemberEntry{key, child};
}

void Value::DropMemberAt(uint32_t index) {
  auto& list = payload_.object;
  const MemberEntry entry = list.items[index];
  std::memmove(list.items + index, list.items + index + 1, (list.count - index - 1) * sizeof(MemberEntry));
  --list.count;
  MemberKey key = entry.key;
  key.Free();
  ReleaseChildren(this, 1, [&entry](uint32_t) { return entry.value; });
}

IValue* Value::Member(const char* key) {
  if (key == nullptr) return SharedInvalid();
  if (kind_ != Kind::Object && SetKind(Kind::Object) != 0) return SharedInvalid();
  const uint64_t keyLength = std::strlen(key);
  const int64_t found = FindMember(key, keyLength);
  if (found >= 0) return payload_.object.items[found].value;
  return AppendNewMember(key, keyLength);
}

IValue* Value::AppendNewMember(const char* key, uint64_t keyLength) {
  // The key is copied before the list may move: it may be one of this object's names.
  MemberKey copy;
  if (!copy.Assign(key, keyLength)) return SharedInvalid();
  IValue* child = GrowMembers() ? NewChild() : nullptr;
  if (child == nullptr) {
    copy.Free();
    return SharedInvalid();
  }
  AppendMember(copy, child);
  return child;
}

const IValue* Value::Member(const char* key) const {
  if (key == nullptr || kind_ != Kind::Object) return SharedInvalid();
  const int64_t found = FindMember(key, std::strlen(key));
  if (found < 0) return SharedInvalid();
  return payload_.object.items[found].value;
}

IValue* Value::MemberValue(int32_t index) {
  if (kind_ != Kind::Object || index < 0 || static_cast<uint32_t>(index) >= payload_.object.count) {
    return SharedInvalid();
  }
  return payload_.object.items[index].value;
}

const IValue* Value::MemberValue(int32_t index) const { return const_cast<Value*>(this)->MemberValue(index); }

bool Value::HasMember(const char* key) const {
  return key != nullptr && kind_ == Kind::Object && FindMember(key, std::strlen(key)) >= 0;
}

uint32_t Value::SetMember(IValue* value, const char* key, bool replace) {
  if (kind_ != Kind::Object) return 17;
  if (value == nullptr || key == nullptr || value->IsInvalid()) return 16;
  const uint64_t keyLength = std::strlen(key);
  const int64_t found = FindMember(key, keyLength);
  if (found >= 0 && !replace) return 33;
  // Key and room first, so that a failure leaves the object as it was; the key may be one of
  // this object's own names, which move with the list.
  MemberKey copy;
  if (!copy.Assign(key, keyLength)) return 22;
  if (!GrowMembers()) {
    copy.Free();
    return 22;
  }
  // The new reference comes before the old one goes: the value may be the member itself.
  value->AddRef();
  if (found >= 0) DropMemberAt(static_cast<uint32_t>(found));
  value->SetParent(this);
  AppendMember(copy, value);
  return 0;
}

IValue* Value::AddMember(const char* key, bool replace) {
  if (key == nullptr || kind_ == Kind::Invalid) return SharedInvalid();
  if (kind_ != Kind::Object && SetKind(Kind::Object) != 0) return SharedInvalid();
  const uint64_t keyLength = std::strlen(key);
  const int64_t found = FindMember(key, keyLength);
  if (found < 0) return AppendNewMember(key, keyLength);
  if (!replace) return SharedInvalid();
  // The replacement is made before the old member goes, so a failure changes nothing.
  MemberKey copy;
  if (!copy.Assign(key, keyLength)) return SharedInvalid();
  IValue* child = GrowMembers() ? NewChild() : nullptr;
  if (child == nullptr) {
    copy.Free();
    return SharedInvalid();
  }
  DropMemberAt(static_cast<uint32_t>(found));
  AppendMember(copy, child);
  return child;
}

uint32_t Value::RemoveMember(const char* key) {
  if (kind_ != Kind::Object) return 17;
  if (key == nullptr) return 16;
  const int64_t found = FindMember(key, std::strlen(key));
  if (found < 0) return 3;
  DropMemberAt(static_cast<uint32_t>(found));
  return 0;
}

uint32_t Value::RemoveMemberAt(int32_t index) {
  if (kind_ != Kind::Object) return 17;
  if (index < 0 || static_cast<uint32_t>(index) >= payload_.object.count) return 16;
  DropMemberAt(static_cast<uint32_t>(index));
  return 0;
}

uint32_t Value::ClearMembers() {
  if (kind_ != Kind::Object) return 17;
  DropPayload();
  return 0;
}

uint32_t Value::CopyFrom(const IValue* source) {
  if (source == nullptr) return 16;
  const Kind kind = source->GetKind();
  if (kind == Kind::Invalid || !IsKnown(kind)) return 16;
  if (kind_ == Kind::Invalid) return 17;
  // Emptying this value first would free or change the source: refuse instead.
  if (source == this || HasAncestor(this, source) || HasAncestor(source, this)) return 16;
  if (!IsContainer(kind)) return CopyScalar(this, source);

  // The source may still be held only through this tree by a link the checks above cannot
  // see; the extra reference keeps it alive while this value is emptied.
  source->AddRef();
  struct Frame {
    const IValue* source;
    IValue* destination;
    int32_t index;
    int32_t count;
  };
  ValueWorkStack<Frame> stack;
  uint32_t rc = SetKind(kind);
  if (rc == 0 && !stack.Push(Frame{source, this, 0, ChildCount(source)})) rc = 22;
  while (rc == 0 && !stack.Empty()) {
    Frame& frame = stack.Top();
    if (frame.index >= frame.count) {
      stack.Pop();
      continue;
    }
    const int32_t index = frame.index++;
    const bool isArray = frame.source->GetKind() == Kind::Array;
    const IValue* child = isArray ? frame.source->Element(index) : frame.source->MemberValue(index);
    const Kind childKind = child->GetKind();
    if (childKind == Kind::Invalid || !IsKnown(childKind)) continue;
    // A source that holds this value would grow with the copy for ever.
    if (child == this) {
      rc = 16;
      break;
    }
    IValue* target = isArray ? frame.destination->AddElement(-1)
                             : frame.destination->AddMember(frame.source->MemberName(index), true);
    if (target->IsInvalid()) {
      rc = 23;
      break;
    }
    if (!IsContainer(childKind)) {
      rc = CopyScalar(target, child);
      continue;
    }
    rc = target->SetKind(childKind);
    if (rc == 0 && !stack.Push(Frame{child, target, 0, ChildCount(child)})) rc = 22;
  }
  source->Release();
  return rc;
}

uint32_t Value::ReadJSON(const void* bytes, uint64_t length) {
  CallObject reader(JSONValueReader::Create());
  if (!reader.Made()) return 22;
  if (bytes == nullptr) return 5;
  CX::IO::MemInputStream stream(bytes, length);
  return JSONValueReader::ReadFrom(this, &stream);
}

uint32_t Value::ReadJSON(const char* text) {
  if (text == nullptr) return 5;
  return ReadJSON(text, std::strlen(text));
}

uint32_t Value::ReadJSON(IO::IInputStream* stream) {
  JSONValueReader* reader = JSONValueReader::Make(nullptr);
  if (reader == nullptr) return 22;
  const uint32_t rc = reader->Read(this, stream);
  reader->Release();
  return rc;
}

uint32_t Value::WriteJSON(IO::IOutputStream* stream) const {
  JSONValueWriter* writer = JSONValueWriter::Make(nullptr);
  if (writer == nullptr) return 22;
  const uint32_t rc = writer->Write(this, stream, 0);
  writer->Release();
  return rc;
}

// Hands out a new buffer holding the text; the place is null whenever the status is not 0.
uint32_t Value::WriteJSON(Util::IBuffer** buffer) const {
  if (buffer == nullptr) return 16;
  *buffer = nullptr;
  Util::Buffer* made = Util::Buffer::Make(nullptr);
  if (made == nullptr) return 22;
  const uint32_t rc = WriteJSON(static_cast<Util::IBuffer*>(made));
  if (rc != 0) {
    made->Release();
    return rc;
  }
  *buffer = made;
  return 0;
}

// The text is written whole first, so that a failed write leaves the buffer as it was; the
// buffer gets exactly the text, no terminating NUL.
uint32_t Value::WriteJSON(Util::IBuffer* buffer) const {
  if (buffer == nullptr) return 16;
  CX::Util::DynMemPool pool;
  CX::IO::MemOutputStream stream(pool);
  CX::Str::Detail::StreamTarget target(stream);
  if (uint32_t rc = JSONValueWriter::WriteTo(this, target, 0)) return rc;
  const uint64_t size = pool.GetSize();
  if (uint32_t rc = buffer->Resize(size)) return rc;
  if (size != 0) std::memcpy(buffer->GetData(), pool.GetData(), size);
  return 0;
}

uint32_t Value::Hash(uint64_t* result) const {
  if (kind_ == Kind::Invalid) return 16;
  if (result == nullptr) return 16;
  HashFeed feed;
  feed.Open(this);
  if (IsContainer(kind_)) {
    struct Frame {
      const IValue* container;
      int32_t index;
      int32_t count;
    };
    ValueWorkStack<Frame> stack;
    if (!stack.Push(Frame{this, 0, ChildCount(this)})) return 22;
    while (!stack.Empty()) {
      Frame& frame = stack.Top();
      if (frame.index >= frame.count) {
        feed.Tag(frame.container->GetKind() == Kind::Array ? 8 : 10);
        stack.Pop();
        continue;
      }
      const IValue* child = ChildAt(frame.container, frame.index++);
      const Kind childKind = child->GetKind();
      if (childKind == Kind::Invalid || !IsKnown(childKind)) continue;
      feed.Open(child);
      if (IsContainer(childKind) && !stack.Push(Frame{child, 0, ChildCount(child)})) return 22;
    }
  }
  *result = feed.Digest();
  return 0;
}

bool Value::Equal(const IValue* a, const IValue* b) {
  if (a == nullptr || b == nullptr) return a == b;
  struct Frame {
    const IValue* a;
    const IValue* b;
    int32_t index;
    int32_t count;
  };
  ValueWorkStack<Frame> stack;
  const IValue* x = a;
  const IValue* y = b;
  for (;;) {
    const Kind kind = x->GetKind();
    if (kind != y->GetKind()) return false;
    if (IsContainer(kind)) {
      const int32_t count = ChildCount(x);
      if (count != ChildCount(y)) return false;
      if (!stack.Push(Frame{x, y, 0, count})) return false;
    } else if (!ScalarsEqual(x, y)) {
      return false;
    }
    // The next pair of children, climbing out of finished containers.
    for (;;) {
      if (stack.Empty()) return true;
      Frame& frame = stack.Top();
      if (frame.index >= frame.count) {
        stack.Pop();
        continue;
      }
      const int32_t index = frame.index++;
      if (frame.a->GetKind() == Kind::Object &&
          std::strcmp(frame.a->MemberName(index), frame.b->MemberName(index)) != 0) {
        return false;
      }
      x = ChildAt(frame.a, index);
      y = ChildAt(frame.b, index);
      break;
    }
  }
}

}  // namespace Z
