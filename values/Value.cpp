#include "values/Value.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "cx/DynMemPool.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/xxHash64.h"
#include "platform/Synchronization.h"
#include "sdk/Buffer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IInterfaceList.h"
#include "sdk/ObjectBlock.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"
#include "values/JSONValueReader.h"
#include "values/JSONValueWriter.h"
#include "values/ValueSlab.h"
#include "values/ValueWorkStack.h"

namespace Z {
namespace {

const SDK::ClassRegistration kRegistration{Value::kClassId, &Value::Create};

constexpr uint32_t kMaxCount = 0x7FFFFFFF;
constexpr uint64_t kHashSeed = 0xFFFFFFFFFFFFFFC5ull;
constexpr int64_t kNodeBytes = sizeof(Value);

void* Allocate(uint64_t size) { return ZMem::Allocate(ZMem::kValue, size); }
// Keeps the contents; a null block is a new one. Null (block unchanged) without memory.
void* Reallocate(void* block, uint64_t size) { return ZMem::Reallocate(ZMem::Heap(ZMem::kValue), block, size); }
void Free(void* block) {
  if (block != nullptr) ZMem::Free(ZMem::kValue, block);
}

// The aggregation and owner links of the values that have them, which are few: a table
// beside the nodes keeps every node small.
struct Side {
  IObject* outer = nullptr;
  IObjectManager* owner = nullptr;
};
struct SideTable {
  Platform::SRWLOCK lock;
  std::unordered_map<const Value*, Side> sides;
};
SideTable& Sides() {
  // Never destroyed: values may end during the static destructors.
  static SideTable* table = new SideTable();
  return *table;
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

// Drops a child's link to a container that lets go of it, so that nobody who still holds the
// child can reach the container after it is gone.
void Unlink(IValue* child, const IValue* container) {
  if (child->GetParent() == container) child->SetParent(nullptr);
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

// Ends nodes and releases the children of emptied containers without recursion. A list that a
// container gives up becomes a frame, whose children are released first to last; a child that
// ends gives up its own list the same way, so the walk goes depth first with one frame per
// level. Releases made while the walk runs (by a child of another implementation) only add
// frames. Slab pieces and the live-object count are settled in batches.
struct ValueTeardown {
  struct Frame {
    const Value* container;  // compared with links only: it may be gone already
    Value::ListHead* list;
    uint32_t next;
    bool members;
    uint8_t home;
    bool foreign;
  };
  static constexpr uint32_t kInlineFrames = 32;

  bool draining;
  uint32_t count;
  uint32_t capacity;  // 0 while the inline frames serve
  Frame* heapFrames;
  Frame inlineFrames[kInlineFrames];
  ValueSlab* slab;
  uint64_t slabPieces;
  int64_t objectBytes;

  Frame* Frames() { return heapFrames != nullptr ? heapFrames : inlineFrames; }

  template <typename Work>
  void Run(Work work) {
    if (draining) {
      work();
      return;
    }
    draining = true;
    work();
    Drain();
    Settle();
    if (heapFrames != nullptr) {
      Free(heapFrames);
      heapFrames = nullptr;
      capacity = 0;
    }
    draining = false;
  }

  // A piece of a slab has ended.
  void DropPiece(const void* piece, uint64_t units) {
    ValueSlab* of = ValueSlab::Of(piece, units);
    if (of == slab) {
      ++slabPieces;
      return;
    }
    if (slab != nullptr) slab->Drop(slabPieces);
    slab = of;
    slabPieces = 1;
  }

  void Settle() {
    if (slab != nullptr) slab->Drop(slabPieces);
    slab = nullptr;
    slabPieces = 0;
    if (objectBytes != 0) CountLiveObjectBytes(objectBytes);
    objectBytes = 0;
  }

  // A node whose last reference went: its list becomes a frame, the rest goes now.
  void EndNode(Value* node) {
    if (IsContainer(node->GetKind()) && node->payload_.list != nullptr) {
      GiveUpList(node, node->payload_.list, node->GetKind() == ValueKind::Object, node->home_,
                 node->foreignChildren_ != 0);
    } else if (node->home_ == Value::kHeapBlock) {
      Free(node->payload_.bytes);
    }
    if (node->hasOuter_ || node->hasOwner_) {
      SideTable& table = Sides();
      SRWExclusiveGuard guard(table.lock);
      table.sides.erase(node);
    }
    objectBytes -= kNodeBytes;
    const uint16_t units = node->slabUnits_;
    node->~Value();
    if (units != 0) {
      DropPiece(node, units);
    } else {
      Free(node);
    }
  }

  // A list to release. Children of other implementations may run code of their own when
  // released, so all of them are unlinked first; the kit's own nodes are unlinked one by one
  // as their turn comes.
  void GiveUpList(const Value* container, Value::ListHead* list, bool members, uint8_t home, bool foreign) {
    if (foreign) {
      for (uint32_t i = 0; i < list->count; ++i) Unlink(Child(list, members, i), container);
    }
    if (count == (capacity == 0 ? kInlineFrames : capacity) && !GrowFrames()) {
      // Without room for a frame the list goes at once, one call level deeper.
      ReleaseNow(container, list, members, home);
      return;
    }
    Frames()[count++] = Frame{container, list, 0, members, home, foreign};
  }

  void Drain() {
    while (count != 0) {
      Frame& frame = Frames()[count - 1];
      if (frame.next < frame.list->count) {
        IValue* child = Child(frame.list, frame.members, frame.next++);
        if (frame.foreign) {
          child->Release();
          continue;
        }
        // What comes next is fetched while this one goes: lists are read in order, the nodes
        // they name and those nodes' own lists are not. The next node was fetched a step ago.
        const uint32_t count = frame.list->count;
        if (frame.next < count) {
          const Value* next = Value::Kit(Child(frame.list, frame.members, frame.next));
          if (IsContainer(next->GetKind()) && next->payload_.list != nullptr) __builtin_prefetch(next->payload_.list);
          if (frame.next + 1 < count) __builtin_prefetch(Child(frame.list, frame.members, frame.next + 1), 1);
        }
        // Unlinked before the reference goes: after that another holder may end it.
        Value* node = Value::Kit(child);
        if (node->parent_ == frame.container) node->parent_ = nullptr;
        if (node->DropContainerReference()) EndNode(node);
        continue;
      }
      const Frame done = frame;
      --count;
      FreeList(done.list, done.members, done.home);
    }
  }

  void ReleaseNow(const Value* container, Value::ListHead* list, bool members, uint8_t home) {
    for (uint32_t i = 0; i < list->count; ++i) {
      IValue* child = Child(list, members, i);
      Unlink(child, container);
      child->Release();
    }
    FreeList(list, members, home);
  }

  // The names of a member list, then the list itself.
  void FreeList(Value::ListHead* list, bool members, uint8_t home) {
    if (members) {
      const Value::MemberEntry* entries = list->Items<Value::MemberEntry>();
      for (uint32_t i = 0; i < list->count; ++i) {
        if (entries[i].InlineKey()) continue;
        const Value::KeyText* key = entries[i].Long();
        if (key->slabUnits != 0) {
          DropPiece(key, key->slabUnits);
        } else {
          Free(const_cast<Value::KeyText*>(key));
        }
      }
    }
    if (home == Value::kSlabBlock) {
      DropPiece(list, list->room & ~Value::kSlabList);
    } else {
      Free(list);
    }
  }

  static IValue* Child(const Value::ListHead* list, bool members, uint32_t index) {
    return members ? list->Items<Value::MemberEntry>()[index].Child() : list->Items<IValue*>()[index];
  }

  bool GrowFrames() {
    const uint32_t grown = capacity == 0 ? kInlineFrames * 4 : capacity * 2;
    auto* frames = static_cast<Frame*>(Allocate(uint64_t{grown} * sizeof(Frame)));
    if (frames == nullptr) return false;
    std::memcpy(static_cast<void*>(frames), Frames(), count * sizeof(Frame));
    Free(heapFrames);
    heapFrames = frames;
    capacity = grown;
    return true;
  }
};

namespace {
thread_local constinit ValueTeardown tTeardown{};
}  // namespace

IObject* Value::Create(IObject* outer) {
  Value* value = MakeNode();
  if (value != nullptr && outer != nullptr) value->SetOuter(outer);
  return value;
}

IValue* Value::New() { return MakeNode(); }

IValue* Value::NewCopy(const IValue* source, uint32_t& status) {
  IValue* copy = New();
  if (copy == nullptr) {
    status = 22;
    return nullptr;
  }
  status = copy->CopyFrom(source);
  if (status == 0) return copy;
  copy->Release();
  return nullptr;
}

Value* Value::MakeNode() {
  void* room = Allocate(sizeof(Value));
  if (room == nullptr) return nullptr;
  CountLiveObjectBytes(kNodeBytes);
  return ::new (room) Value(Kind::Null);
}

Value* Value::SharedInvalid() {
  // Built in static storage and never destroyed: every user may still hold it at exit, and
  // it stays out of the live-object count.
  static Value* const invalid = [] {
    alignas(Value) static unsigned char room[sizeof(Value)];
    return ::new (room) Value(Kind::Invalid);
  }();
  return invalid;
}

Value* Value::Of(IValue* value) { return dynamic_cast<Value*>(value); }

bool Value::Supports(const char* interfaceId) const {
  return interfaceId != nullptr && std::strcmp(interfaceId, IValue::kInterfaceId) == 0;
}

IInterface* Value::QueryInterface(const char* interfaceId) const {
  return const_cast<Value*>(this)->QueryInterface(interfaceId);
}

IInterface* Value::QueryInterface(const char* interfaceId) {
  if (!Supports(interfaceId)) return nullptr;
  AddRef();
  return static_cast<IValue*>(this);
}

uint32_t Value::AddRef() const { return const_cast<Value*>(this)->AddRef(); }

uint32_t Value::AddRef() {
  if (hasOuter_) [[unlikely]] return Outer()->AddRef();
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t Value::Release() const { return const_cast<Value*>(this)->Release(); }

uint32_t Value::Release() {
  if (GetKind() == Kind::Invalid) return 0;
  if (hasOuter_) [[unlikely]] return Outer()->Release();
  const uint32_t count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) End();
  return count;
}

void Value::End() {
  ValueTeardown& teardown = tTeardown;
  teardown.Run([&] { teardown.EndNode(this); });
}

// The container's reference is the one left when the count reads 1: nobody else can take
// another then, so no atomic change is needed.
bool Value::DropContainerReference() {
  if (hasOuter_) [[unlikely]] {
    Outer()->Release();
    return false;
  }
  if (refs_.load(std::memory_order_acquire) == 1) return true;
  return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

IObject* Value::Outer() const {
  SideTable& table = Sides();
  SRWSharedGuard guard(table.lock);
  const auto found = table.sides.find(this);
  return found == table.sides.end() ? nullptr : found->second.outer;
}

IObjectManager* Value::GetOwner() const {
  if (!hasOwner_) return nullptr;
  SideTable& table = Sides();
  SRWSharedGuard guard(table.lock);
  const auto found = table.sides.find(this);
  return found == table.sides.end() ? nullptr : found->second.owner;
}

IObjectManager* Value::GetOwner() { return static_cast<const Value*>(this)->GetOwner(); }

IObject* Value::GetOuter() const { return hasOuter_ ? Outer() : nullptr; }
IObject* Value::GetOuter() { return static_cast<const Value*>(this)->GetOuter(); }

void Value::EnumInterfaces(IInterfaceList* list) const {
  if (list != nullptr) list->Add(IValue::kInterfaceId);
}

// The shared invalid value takes no links: every user would see them.
void Value::SetOwner(IObjectManager* owner) {
  if (IsInvalid()) return;
  SideTable& table = Sides();
  SRWExclusiveGuard guard(table.lock);
  if (owner == nullptr && !hasOwner_) return;
  Side& side = table.sides[this];
  side.owner = owner;
  hasOwner_ = owner != nullptr;
  if (side.outer == nullptr && side.owner == nullptr) table.sides.erase(this);
}

void Value::SetOuter(IObject* outer) {
  if (IsInvalid()) return;
  SideTable& table = Sides();
  SRWExclusiveGuard guard(table.lock);
  if (outer == nullptr && !hasOuter_) return;
  Side& side = table.sides[this];
  side.outer = outer;
  hasOuter_ = outer != nullptr;
  if (side.outer == nullptr && side.owner == nullptr) table.sides.erase(this);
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
  const Kind kind = GetKind();
  if (IsContainer(kind)) {
    // Out of the node first: releases may run code that looks at this value.
    ListHead* list = payload_.list;
    const uint8_t home = home_;
    const bool foreign = foreignChildren_ != 0;
    payload_ = Payload{};
    home_ = kNoBlock;
    foreignChildren_ = 0;
    if (list != nullptr) {
      ValueTeardown& teardown = tTeardown;
      teardown.Run([&] { teardown.GiveUpList(this, list, kind == Kind::Object, home, foreign); });
    }
  } else if (home_ == kHeapBlock) {
    Free(payload_.bytes);
  }
  payload_ = Payload{};
  home_ = kNoBlock;
  inlineText_ = kind == Kind::String ? 1 : 0;
  textLength_ = 0;
}

void Value::TakeBytes(Bytes* block) {
  payload_.bytes = block;
  home_ = kHeapBlock;
  inlineText_ = 0;
  textLength_ = 0;
}

uint32_t Value::SetKind(Kind kind) {
  if (kind == Kind::Invalid || !IsKnown(kind)) return 16;
  if (IsInvalid()) return 17;
  if (kind == GetKind()) {
    // Same kind: containers and texts are emptied, scalars stay.
    if (kind == Kind::String || kind == Kind::Binary || IsContainer(kind)) DropPayload();
    return 0;
  }
  DropPayload();
  kind_ = static_cast<uint8_t>(kind);
  inlineText_ = kind == Kind::String ? 1 : 0;
  return 0;
}

uint32_t Value::SetNull() {
  if (IsInvalid()) return 17;
  DropPayload();
  kind_ = static_cast<uint8_t>(Kind::Null);
  inlineText_ = 0;
  return 0;
}

uint32_t Value::SetBool(bool value) {
  if (uint32_t rc = SetKind(Kind::Bool)) return rc;
  payload_.boolean = value;
  return 0;
}

bool Value::GetBool(bool defaultValue) const { return IsBool() ? payload_.boolean : defaultValue; }

uint32_t Value::SetInt(int64_t value) {
  if (uint32_t rc = SetKind(Kind::Int)) return rc;
  payload_.integer = value;
  return 0;
}

int64_t Value::GetInt(int64_t defaultValue) const { return IsInt() ? payload_.integer : defaultValue; }

uint32_t Value::SetDouble(double value) {
  if (uint32_t rc = SetKind(Kind::Double)) return rc;
  payload_.number = value;
  return 0;
}

double Value::GetDouble(double defaultValue) const { return IsDouble() ? payload_.number : defaultValue; }

uint32_t Value::SetString(const char* bytes, uint64_t length) {
  if (bytes == nullptr) return 16;
  if (IsInvalid()) return 17;
  // The copy is made before the old payload goes, so the bytes may come from this value.
  if (length < sizeof payload_.inlineText) {
    char local[sizeof payload_.inlineText] = {};
    std::memcpy(local, bytes, length);
    SetKind(Kind::String);
    std::memcpy(payload_.inlineText, local, sizeof local);
    textLength_ = static_cast<uint8_t>(length);
    return 0;
  }
  auto* block = length < UINT64_MAX - sizeof(Bytes) ? static_cast<Bytes*>(Allocate(sizeof(Bytes) + length + 1)) : nullptr;
  if (block == nullptr) {
    SetKind(Kind::String);
    return 22;
  }
  block->size = length;
  std::memcpy(block->Data(), bytes, length);
  block->Data()[length] = '\0';
  SetKind(Kind::String);
  TakeBytes(block);
  return 0;
}

uint32_t Value::SetString(const char* text) {
  if (text == nullptr) return 16;
  return SetString(text, std::strlen(text));
}

const char* Value::GetString(const char* defaultValue) const {
  if (!IsString()) return defaultValue;
  return inlineText_ ? payload_.inlineText : payload_.bytes->Data();
}

uint64_t Value::GetStringLength(uint64_t defaultValue) const {
  if (!IsString()) return defaultValue;
  return inlineText_ ? textLength_ : payload_.bytes->size;
}

uint32_t Value::AllocBinary(uint64_t size) {
  if (size == 0) return 16;
  if (IsInvalid()) return 17;
  auto* block = size < UINT64_MAX - sizeof(Bytes) ? static_cast<Bytes*>(Allocate(sizeof(Bytes) + size)) : nullptr;
  if (block == nullptr) return 22;
  block->size = size;
  SetKind(Kind::Binary);
  TakeBytes(block);
  return 0;
}

uint32_t Value::SetBinary(const void* bytes, uint64_t size) {
  if (bytes == nullptr || size == 0) return 16;
  if (IsInvalid()) return 17;
  // Copied before the old block goes, so the bytes may be this value's own.
  auto* block = size < UINT64_MAX - sizeof(Bytes) ? static_cast<Bytes*>(Allocate(sizeof(Bytes) + size)) : nullptr;
  if (block == nullptr) return 22;
  block->size = size;
  std::memcpy(block->Data(), bytes, size);
  SetKind(Kind::Binary);
  TakeBytes(block);
  return 0;
}

void* Value::GetBinaryData(void* defaultValue) {
  if (!IsBinary()) return defaultValue;
  return payload_.bytes != nullptr ? payload_.bytes->Data() : nullptr;
}

const void* Value::GetBinaryData(const void* defaultValue) const {
  if (!IsBinary()) return defaultValue;
  return payload_.bytes != nullptr ? payload_.bytes->Data() : nullptr;
}

uint64_t Value::GetBinarySize(uint64_t defaultValue) const {
  if (!IsBinary()) return defaultValue;
  return payload_.bytes != nullptr ? payload_.bytes->size : 0;
}

int32_t Value::ArrayCount() const { return IsArray() ? static_cast<int32_t>(Count()) : 0; }

Value* Value::NewChild() {
  Value* child = MakeNode();
  if (child == nullptr) return nullptr;
  child->parent_ = this;
  return child;
}

void Value::NoteForeign(IValue* child) {
  if (Of(child) == nullptr) foreignChildren_ = 1;
}

// A list of a slab, or none yet, is copied into a block of its own with room to grow.
template <typename T>
bool Value::Grow() {
  ListHead* list = payload_.list;
  const uint32_t count = list == nullptr ? 0 : list->count;
  if (list != nullptr && home_ == kHeapBlock && count < list->room) return true;
  if (count >= kMaxCount) return false;
  uint64_t capacity = count < 4 ? 4 : uint64_t{count} * 2;
  if (capacity > kMaxCount) capacity = kMaxCount;
  const uint64_t bytes = sizeof(ListHead) + capacity * sizeof(T);
  if (list != nullptr && home_ == kHeapBlock) {
    auto* grown = static_cast<ListHead*>(Reallocate(list, bytes));
    if (grown == nullptr) return false;
    grown->room = static_cast<uint32_t>(capacity);
    payload_.list = grown;
    return true;
  }
  auto* fresh = static_cast<ListHead*>(Allocate(bytes));
  if (fresh == nullptr) return false;
  fresh->count = count;
  fresh->room = static_cast<uint32_t>(capacity);
  if (list != nullptr) {
    std::memcpy(static_cast<void*>(fresh->Items<T>()), list->Items<T>(), count * sizeof(T));
    ValueSlab::Of(list, list->room & ~kSlabList)->Drop(1);
  }
  payload_.list = fresh;
  home_ = kHeapBlock;
  return true;
}

void Value::PlaceElement(IValue* child, int32_t index) {
  ListHead* list = payload_.list;
  IValue** items = list->Items<IValue*>();
  if (index >= 0 && static_cast<uint32_t>(index) < list->count) {
    std::memmove(items + index + 1, items + index, (list->count - index) * sizeof(IValue*));
    items[index] = child;
  } else {
    items[list->count] = child;
  }
  ++list->count;
}

IValue* Value::Element(int32_t index) {
  if (!IsArray() && SetKind(Kind::Array) != 0) return SharedInvalid();
  const int64_t count = Count();
  if (index >= 0 && index < count) return Elements()[index];
  if (index != -1 && index != count) return SharedInvalid();
  Value* child = NewChild();
  if (child == nullptr) return SharedInvalid();
  if (!Grow<IValue*>()) {
    child->Release();
    return SharedInvalid();
  }
  PlaceElement(child, -1);
  return child;
}

const IValue* Value::Element(int32_t index) const {
  if (!IsArray() || index < 0 || static_cast<uint32_t>(index) >= Count()) return SharedInvalid();
  return Elements()[index];
}

uint32_t Value::InsertElement(IValue* value, int32_t index) {
  if (!IsArray()) return 17;
  // The shared invalid value must never get a parent link.
  if (value == nullptr || value->IsInvalid()) return 16;
  if (!Grow<IValue*>()) return 22;
  value->AddRef();
  value->SetParent(this);
  NoteForeign(value);
  PlaceElement(value, index);
  return 0;
}

IValue* Value::AddElement(int32_t index) {
  if (IsInvalid()) return SharedInvalid();
  Value* child = NewChild();
  if (child == nullptr) return SharedInvalid();
  if ((!IsArray() && SetKind(Kind::Array) != 0) || !Grow<IValue*>()) {
    child->Release();
    return SharedInvalid();
  }
  PlaceElement(child, index);
  return child;
}

uint32_t Value::RemoveElement(int32_t index) {
  if (!IsArray()) return 17;
  const uint32_t count = Count();
  if (index < 0 || static_cast<uint32_t>(index) >= count) return 16;
  IValue** items = Elements();
  IValue* child = items[index];
  std::memmove(items + index, items + index + 1, (count - index - 1) * sizeof(IValue*));
  --payload_.list->count;
  Unlink(child, this);
  child->Release();
  return 0;
}

uint32_t Value::ClearElements() {
  if (!IsArray()) return 17;
  DropPayload();
  return 0;
}

int32_t Value::MemberCount() const { return IsObject() ? static_cast<int32_t>(Count()) : 0; }

const char* Value::MemberName(int32_t index) const {
  if (!IsObject() || index < 0 || static_cast<uint32_t>(index) >= Count()) return nullptr;
  return Members()[index].Name();
}

int64_t Value::FindMember(const char* key, uint64_t keyLength) const {
  const uint32_t count = Count();
  if (count == 0) return -1;
  const MemberEntry* items = Members();
  if (keyLength <= kInlineKeyMax) {
    uint64_t word = 0;
    std::memcpy(&word, key, keyLength);
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i].InlineKey() && items[i].key == word) return i;
    }
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].InlineKey()) continue;
    const KeyText* name = items[i].Long();
    if (name->length == keyLength && std::memcmp(name->Text(), key, keyLength) == 0) return i;
  }
  return -1;
}

bool Value::MakeKey(const char* key, uint64_t keyLength, MemberEntry& entry) {
  if (keyLength <= kInlineKeyMax) {
    entry.key = 0;
    std::memcpy(&entry.key, key, keyLength);
    entry.child = kInlineKey;
    return true;
  }
  if (keyLength > UINT32_MAX) return false;
  auto* name = static_cast<KeyText*>(Allocate(sizeof(KeyText) + keyLength + 1));
  if (name == nullptr) return false;
  name->length = static_cast<uint32_t>(keyLength);
  name->slabUnits = 0;
  std::memcpy(name->Text(), key, keyLength);
  name->Text()[keyLength] = '\0';
  entry.key = reinterpret_cast<uintptr_t>(name);
  entry.child = 0;
  return true;
}

void Value::FreeKey(const MemberEntry& entry) {
  if (entry.InlineKey()) return;
  const KeyText* name = entry.Long();
  if (name->slabUnits != 0) {
    ValueSlab::Of(name, name->slabUnits)->Drop(1);
  } else {
    Free(const_cast<KeyText*>(name));
  }
}

void Value::AppendMember(const MemberEntry& entry) {
  ListHead* list = payload_.list;
  list->Items<MemberEntry>()[list->count++] = entry;
}

void Value::DropMemberAt(uint32_t index) {
  const uint32_t count = Count();
  MemberEntry* items = Members();
  const MemberEntry entry = items[index];
  std::memmove(static_cast<void*>(items + index), items + index + 1, (count - index - 1) * sizeof(MemberEntry));
  --payload_.list->count;
  FreeKey(entry);
  IValue* child = entry.Child();
  Unlink(child, this);
  child->Release();
}

IValue* Value::Member(const char* key) {
  if (key == nullptr) return SharedInvalid();
  if (!IsObject() && SetKind(Kind::Object) != 0) return SharedInvalid();
  const uint64_t keyLength = std::strlen(key);
  const int64_t found = FindMember(key, keyLength);
  if (found >= 0) return Members()[found].Child();
  return AppendNewMember(key, keyLength);
}

IValue* Value::AppendNewMember(const char* key, uint64_t keyLength) {
  // The key is copied before the list may move: it may be one of this object's names.
  MemberEntry entry{};
  if (!MakeKey(key, keyLength, entry)) return SharedInvalid();
  Value* child = Grow<MemberEntry>() ? NewChild() : nullptr;
  if (child == nullptr) {
    FreeKey(entry);
    return SharedInvalid();
  }
  entry.child |= reinterpret_cast<uintptr_t>(static_cast<IValue*>(child));
  AppendMember(entry);
  return child;
}

const IValue* Value::Member(const char* key) const {
  if (key == nullptr || !IsObject()) return SharedInvalid();
  const int64_t found = FindMember(key, std::strlen(key));
  if (found < 0) return SharedInvalid();
  return Members()[found].Child();
}

IValue* Value::MemberValue(int32_t index) {
  if (!IsObject() || index < 0 || static_cast<uint32_t>(index) >= Count()) return SharedInvalid();
  return Members()[index].Child();
}

const IValue* Value::MemberValue(int32_t index) const { return const_cast<Value*>(this)->MemberValue(index); }

bool Value::HasMember(const char* key) const {
  return key != nullptr && IsObject() && FindMember(key, std::strlen(key)) >= 0;
}

uint32_t Value::SetMember(IValue* value, const char* key, bool replace) {
  if (!IsObject()) return 17;
  if (value == nullptr || key == nullptr || value->IsInvalid()) return 16;
  const uint64_t keyLength = std::strlen(key);
  const int64_t found = FindMember(key, keyLength);
  if (found >= 0 && !replace) return 33;
  // Key and room first, so that a failure leaves the object as it was; the key may be one of
  // this object's own names, which move with the list.
  MemberEntry entry{};
  if (!MakeKey(key, keyLength, entry)) return 22;
  if (!Grow<MemberEntry>()) {
    FreeKey(entry);
    return 22;
  }
  // The new reference comes before the old one goes: the value may be the member itself.
  value->AddRef();
  if (found >= 0) DropMemberAt(static_cast<uint32_t>(found));
  value->SetParent(this);
  NoteForeign(value);
  entry.child |= reinterpret_cast<uintptr_t>(value);
  AppendMember(entry);
  return 0;
}

IValue* Value::AddMember(const char* key, bool replace) {
  if (key == nullptr || IsInvalid()) return SharedInvalid();
  if (!IsObject() && SetKind(Kind::Object) != 0) return SharedInvalid();
  const uint64_t keyLength = std::strlen(key);
  const int64_t found = FindMember(key, keyLength);
  if (found < 0) return AppendNewMember(key, keyLength);
  if (!replace) return SharedInvalid();
  // The replacement is made before the old member goes, so a failure changes nothing.
  MemberEntry entry{};
  if (!MakeKey(key, keyLength, entry)) return SharedInvalid();
  Value* child = Grow<MemberEntry>() ? NewChild() : nullptr;
  if (child == nullptr) {
    FreeKey(entry);
    return SharedInvalid();
  }
  DropMemberAt(static_cast<uint32_t>(found));
  entry.child |= reinterpret_cast<uintptr_t>(static_cast<IValue*>(child));
  AppendMember(entry);
  return child;
}

uint32_t Value::RemoveMember(const char* key) {
  if (!IsObject()) return 17;
  if (key == nullptr) return 16;
  const int64_t found = FindMember(key, std::strlen(key));
  if (found < 0) return 3;
  DropMemberAt(static_cast<uint32_t>(found));
  return 0;
}

uint32_t Value::RemoveMemberAt(int32_t index) {
  if (!IsObject()) return 17;
  if (index < 0 || static_cast<uint32_t>(index) >= Count()) return 16;
  DropMemberAt(static_cast<uint32_t>(index));
  return 0;
}

uint32_t Value::ClearMembers() {
  if (!IsObject()) return 17;
  DropPayload();
  return 0;
}

uint32_t Value::CopyFrom(const IValue* source) {
  if (source == nullptr) return 16;
  const Kind kind = source->GetKind();
  if (kind == Kind::Invalid || !IsKnown(kind)) return 16;
  if (IsInvalid()) return 17;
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
  return JSONValueReader::ReadFrom(this, &stream, length);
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
  if (IsInvalid()) return 16;
  if (result == nullptr) return 16;
  HashFeed feed;
  feed.Open(this);
  if (IsContainer(GetKind())) {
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
