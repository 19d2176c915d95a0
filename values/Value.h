#pragma once
#include <atomic>
#include <cstdint>

#include "sdk/IObject.h"
#include "values/IValue.h"

namespace Z {

class ValueTreeBuilder;
struct ValueTeardown;

// The kit's variant value: null, bool, int64, double, UTF-8 string, byte block, array or
// object, one node of a document tree. A container holds one reference to each child; the
// parent link is a plain pointer. No operation locks: a tree is used by one thread at a time.
// Copy, hash, comparison and destruction walk with work lists, so depth costs heap, not stack.
//
// A node is a component object of its own (class "Z.Value", interface "Z.IValue") in 48 bytes:
// aggregation and owner links, which few values ever have, live in a side record made when
// they are set. Values made one by one are blocks of the VALUE heap; the values of a JSON read
// are carved, with their texts and lists, from slabs of that heap (ValueSlab), each freed
// when the last of its pieces ends.
class Value final : public IObject, public IValue {
 public:
  static constexpr const char* kClassId = "Z.Value";
  using Kind = ValueKind;

  // A new Null value with one reference, aggregated into `outer` when given; null without
  // memory. The factory registered for "Z.Value".
  static IObject* Create(IObject* outer = nullptr);
  // The same, unaggregated, as the interface that carries the reference.
  static IValue* New();
  // A new value holding a deep copy of the source, one reference; null with the status (22
  // without memory, else CopyFrom's).
  static IValue* NewCopy(const IValue* source, uint32_t& status);
  // The one process-wide value of kind 0, made on first use and never freed.
  static Value* SharedInvalid();
  // Structural equality: kinds, scalars bit for bit, texts and blocks byte for byte, elements
  // in order, members in order with equal keys.
  static bool Equal(const IValue* a, const IValue* b);
  // The kit's node behind an interface, or null for another implementation.
  static Value* Of(IValue* value);

  // The component object: exact match of "Z.IValue"; references counted here, or on the
  // outer object when aggregated.
  const char* GetClassId() const override { return kClassId; }
  bool Supports(const char* interfaceId) const override;
  IInterface* QueryInterface(const char* interfaceId) const override;
  IInterface* QueryInterface(const char* interfaceId) override;
  uint32_t AddRef() const override;
  uint32_t AddRef() override;
  // The shared invalid value ignores releases; it is never destroyed.
  uint32_t Release() const override;
  uint32_t Release() override;
  IObjectManager* GetOwner() const override;
  IObjectManager* GetOwner() override;
  void EnumInterfaces(IInterfaceList* list) const override;
  void SetOwner(IObjectManager* owner) override;
  void SetOuter(IObject* outer) override;
  IObject* GetOuter() const override;
  IObject* GetOuter() override;

  uint32_t CopyFrom(const IValue* source) override;
  IValue* GetParent() override;
  const IValue* GetParent() const override;
  // Ignored on the shared invalid value, whose link every user would see.
  void SetParent(IValue* parent) override {
    if (kind_ != static_cast<uint8_t>(Kind::Invalid)) parent_ = parent;
  }
  Kind GetKind() const override { return static_cast<Kind>(kind_); }
  uint32_t SetKind(Kind kind) override;
  bool IsValid() const override { return GetKind() != Kind::Invalid; }
  bool IsInvalid() const override { return GetKind() == Kind::Invalid; }
  bool IsNull() const override { return GetKind() == Kind::Null; }
  bool IsBool() const override { return GetKind() == Kind::Bool; }
  bool IsInt() const override { return GetKind() == Kind::Int; }
  bool IsDouble() const override { return GetKind() == Kind::Double; }
  bool IsString() const override { return GetKind() == Kind::String; }
  bool IsBinary() const override { return GetKind() == Kind::Binary; }
  bool IsArray() const override { return GetKind() == Kind::Array; }
  bool IsObject() const override { return GetKind() == Kind::Object; }
  uint32_t SetNull() override;
  uint32_t SetBool(bool value) override;
  bool GetBool(bool defaultValue) const override;
  uint32_t SetInt(int64_t value) override;
  int64_t GetInt(int64_t defaultValue) const override;
  uint32_t SetDouble(double value) override;
  double GetDouble(double defaultValue) const override;
  uint32_t SetString(const char* bytes, uint64_t length) override;
  uint32_t SetString(const char* text) override;
  const char* GetString(const char* defaultValue) const override;
  uint64_t GetStringLength(uint64_t defaultValue) const override;
  uint32_t AllocBinary(uint64_t size) override;
  uint32_t SetBinary(const void* bytes, uint64_t size) override;
  void* GetBinaryData(void* defaultValue) override;
  const void* GetBinaryData(const void* defaultValue) const override;
  uint64_t GetBinarySize(uint64_t defaultValue) const override;
  uint32_t SetArray() override { return SetKind(Kind::Array); }
  int32_t ArrayCount() const override;
  IValue* Element(int32_t index) override;
  const IValue* Element(int32_t index) const override;
  uint32_t InsertElement(IValue* value, int32_t index) override;
  IValue* AddElement(int32_t index) override;
  uint32_t RemoveElement(int32_t index) override;
  uint32_t ClearElements() override;
  uint32_t SetObject() override { return SetKind(Kind::Object); }
  int32_t MemberCount() const override;
  const char* MemberName(int32_t index) const override;
  IValue* Member(const char* key) override;
  const IValue* Member(const char* key) const override;
  IValue* MemberValue(int32_t index) override;
  const IValue* MemberValue(int32_t index) const override;
  bool HasMember(const char* key) const override;
  uint32_t SetMember(IValue* value, const char* key, bool replace) override;
  IValue* AddMember(const char* key, bool replace) override;
  uint32_t RemoveMember(const char* key) override;
  uint32_t RemoveMemberAt(int32_t index) override;
  uint32_t ClearMembers() override;
  IValue* Invalid() override;
  const IValue* Invalid() const override;
  uint32_t ReadJSON(IO::IInputStream* stream) override;
  uint32_t ReadJSON(const void* bytes, uint64_t length) override;
  uint32_t ReadJSON(const char* text) override;
  uint32_t WriteJSON(IO::IOutputStream* stream) const override;
  uint32_t WriteJSON(Util::IBuffer** buffer) const override;
  uint32_t WriteJSON(Util::IBuffer* buffer) const override;
  uint32_t Reserved1() override { return 20; }
  uint32_t Reserved2() override { return 20; }
  uint32_t Reserved3() override { return 20; }
  uint32_t Reserved4() override { return 20; }
  uint32_t Reserved5() override { return 20; }
  uint32_t Reserved6() override { return 20; }
  uint32_t Reserved7() override { return 20; }
  uint32_t Hash(uint64_t* result) const override;

 private:
  friend class ValueTreeBuilder;
  friend struct ValueTeardown;

  // A text or byte block: its size, then the bytes (a text with a NUL after them).
  struct Bytes {
    uint64_t size;
    char* Data() { return reinterpret_cast<char*>(this + 1); }
    const char* Data() const { return reinterpret_cast<const char*>(this + 1); }
  };
  // A member name longer than fits in its entry: its length, where it lives, then the text
  // and a NUL.
  struct KeyText {
    uint32_t length;
    uint32_t slabUnits;  // 0 for a block of its own
    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
    char* Text() { return reinterpret_cast<char*>(this + 1); }
  };
  // One member: the name (up to 7 bytes in place, NUL-padded, else a KeyText) and the value,
  // whose pointer carries kInlineKey in its lowest bit when the name is in place.
  struct MemberEntry {
    uint64_t key;
    uintptr_t child;

    IValue* Child() const { return reinterpret_cast<IValue*>(child & ~kInlineKey); }
    bool InlineKey() const { return (child & kInlineKey) != 0; }
    const KeyText* Long() const { return reinterpret_cast<const KeyText*>(key); }
    const char* Name() const { return InlineKey() ? reinterpret_cast<const char*>(&key) : Long()->Text(); }
  };
  static constexpr uintptr_t kInlineKey = 1;
  static constexpr uint64_t kInlineKeyMax = 7;
  // Elements or members after an 8-byte head. A list of a slab is exactly full: its room word
  // then carries kSlabList and the distance to its slab instead of a capacity.
  struct ListHead {
    uint32_t count;
    uint32_t room;
    template <typename T>
    T* Items() {
      return reinterpret_cast<T*>(this + 1);
    }
    template <typename T>
    const T* Items() const {
      return reinterpret_cast<const T*>(this + 1);
    }
  };
  static constexpr uint32_t kSlabList = 0x80000000u;

  // Where a payload block lives.
  enum Home : uint8_t {
    kNoBlock = 0,   // none, or bytes that sit right behind the node in its slab piece
    kHeapBlock = 1,  // a block of its own on the VALUE heap
    kSlabBlock = 2,  // a list that is a piece of a slab
  };

  union Payload {
    // First, so that Payload{} clears all of it: only the first member is initialised.
    uint64_t word;
    bool boolean;
    int64_t integer;
    double number;
    char inlineText[8];  // texts up to 7 bytes with their NUL
    Bytes* bytes;        // longer texts, byte blocks
    ListHead* list;      // elements or members; null while empty
  };

  // Only the final release reaches it, through the teardown.
  ~Value() override = default;
  // Values are made by MakeNode (and the invalid one and the reader's in place).
  explicit Value(Kind kind = Kind::Null)
      : kind_(static_cast<uint8_t>(kind)), hasOuter_(0), hasOwner_(0), foreignChildren_(0), inlineText_(0),
        textLength_(0), home_(kNoBlock) {}

  // A new Null node of its own on the VALUE heap, counted among live objects; null without memory.
  static Value* MakeNode();
  // The kit's node behind an interface that is known to be one of the kit's.
  static Value* Kit(IValue* value) { return static_cast<Value*>(value); }

  // Ends this node and whatever it alone holds, without recursion.
  void End();
  // One reference that a container held goes; true when it was the last.
  bool DropContainerReference();

  // Frees the payload (children released) and leaves an empty payload of the same kind.
  void DropPayload();
  // Payload for a String or Binary value: the block of its own replaces the old payload.
  void TakeBytes(Bytes* block);
  // The list, or null for an empty one.
  ListHead* List() const { return payload_.list; }
  uint32_t Count() const { return payload_.list == nullptr ? 0 : payload_.list->count; }
  MemberEntry* Members() const { return payload_.list->Items<MemberEntry>(); }
  IValue** Elements() const { return payload_.list->Items<IValue*>(); }
  // Room for one more element or member in a list of its own; false without memory.
  template <typename T>
  bool Grow();
  // The index of the member with that key, or -1.
  int64_t FindMember(const char* key, uint64_t keyLength) const;
  // A member name kept for an entry; false without memory.
  static bool MakeKey(const char* key, uint64_t keyLength, MemberEntry& entry);
  static void FreeKey(const MemberEntry& entry);
  // Puts a referenced child at `index` (appends when out of range); the list has room.
  void PlaceElement(IValue* child, int32_t index);
  // Appends a member whose name is already kept; the list has room.
  void AppendMember(const MemberEntry& entry);
  // Appends a new Null member; the invalid value without memory (nothing changed then).
  IValue* AppendNewMember(const char* key, uint64_t keyLength);
  // Takes member `index` out of the list, then releases it.
  void DropMemberAt(uint32_t index);
  // A new Null child linked to this container, or null without memory.
  Value* NewChild();
  void NoteForeign(IValue* child);

  // Side records of aggregation and ownership.
  IObject* Outer() const;

  std::atomic<uint32_t> refs_{1};
  uint8_t kind_ : 4;
  uint8_t hasOuter_ : 1;
  uint8_t hasOwner_ : 1;
  // Set once a value of another implementation was put in this container.
  uint8_t foreignChildren_ : 1;
  // A String held in payload_.inlineText; its length is textLength_.
  uint8_t inlineText_ : 1;
  uint8_t textLength_ : 3;
  uint8_t home_ : 2;
  // Distance to the node's slab in slab units; 0 for a node of its own.
  uint16_t slabUnits_ = 0;
  IValue* parent_ = nullptr;
  Payload payload_{};
};

static_assert(sizeof(Value) == 48, "a node keeps to 48 bytes");

}  // namespace Z
