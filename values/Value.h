#pragma once
#include <cstdint>

#include "sdk/Object.h"
#include "values/IValue.h"

namespace Z {

// The kit's variant value: null, bool, int64, double, UTF-8 string, byte block, array or
// object, one node of a document tree. A container holds one reference to each child; the
// parent link is a plain pointer. No operation locks: a tree is used by one thread at a time.
// Copy, hash, comparison and destruction walk with work lists, so depth costs heap, not stack.
class Value final : public Object<Value, IValue> {
 public:
  static constexpr const char* kClassId = "Z.Value";
  using Kind = ValueKind;

  // A new Null value with one reference, aggregated into `outer` when given; null without
  // memory. The factory registered for "Z.Value".
  static IObject* Create(IObject* outer = nullptr);
  // The same, unaggregated, as the interface that carries the reference.
  static IValue* New();
  // The one process-wide value of kind 0, made on first use and never freed.
  static Value* SharedInvalid();
  // Structural equality: kinds, scalars bit for bit, texts and blocks byte for byte, elements
  // in order, members in order with equal keys.
  static bool Equal(const IValue* a, const IValue* b);

  // The shared invalid value ignores releases; it is never destroyed.
  uint32_t Release() const override;
  uint32_t Release() override;

  uint32_t CopyFrom(const IValue* source) override;
  IValue* GetParent() override;
  const IValue* GetParent() const override;
  // Ignored on the shared invalid value, whose link every user would see.
  void SetParent(IValue* parent) override {
    if (kind_ != Kind::Invalid) parent_ = parent;
  }
  Kind GetKind() const override { return kind_; }
  uint32_t SetKind(Kind kind) override;
  bool IsValid() const override { return kind_ != Kind::Invalid; }
  bool IsInvalid() const override { return kind_ == Kind::Invalid; }
  bool IsNull() const override { return kind_ == Kind::Null; }
  bool IsBool() const override { return kind_ == Kind::Bool; }
  bool IsInt() const override { return kind_ == Kind::Int; }
  bool IsDouble() const override { return kind_ == Kind::Double; }
  bool IsString() const override { return kind_ == Kind::String; }
  bool IsBinary() const override { return kind_ == Kind::Binary; }
  bool IsArray() const override { return kind_ == Kind::Array; }
  bool IsObject() const override { return kind_ == Kind::Object; }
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
  friend class Object<Value, IValue>;

  // Only the final release runs it: the payload goes, children are released.
  ~Value() override;

  // Values are made through the object base's Make (and the invalid one in place).
  explicit Value(Kind kind = Kind::Null) : kind_(kind) {}

  // A member name: short ones sit in the entry, longer ones in a block of their own.
  struct MemberKey {
    static constexpr uint64_t kInline = 15;
    union {
      char* heap;
      char inlineText[kInline + 1];
    };
    uint64_t length;

    const char* Text() const { return length <= kInline ? inlineText : heap; }
    // A terminated copy of the key; false without memory.
    bool Assign(const char* key, uint64_t keyLength);
    void Free();
  };
  struct MemberEntry {
    MemberKey key;
    IValue* value;
  };

  // The kind's payload; which member is live follows the kind.
  union Payload {
    // First, so that Payload{} clears all of it: only the first member is initialised.
    uint64_t words[2];
    bool boolean;
    int64_t integer;
    double number;
    struct {
      char* text;
      uint64_t length;
    } string;  // texts longer than kInlineText
    char inlineText[16];  // shorter texts with their NUL; the length is in textLength_
    struct {
      uint8_t* data;
      uint64_t size;
    } binary;
    struct {
      IValue** items;
      uint32_t count;
      uint32_t capacity;
    } array;
    struct {
      MemberEntry* items;
      uint32_t count;
      uint32_t capacity;
    } object;
  };

  // Frees the payload (children released) and leaves an empty payload of the same kind.
  void DropPayload();
  // The index of the member with that key, or -1.
  int64_t FindMember(const char* key, uint64_t keyLength) const;
  // Room for one more element or member; false without memory.
  bool GrowElements();
  bool GrowMembers();
  // Puts a referenced child at `index` (appends when out of range); the list has room.
  void PlaceElement(IValue* child, int32_t index);
  // Appends a member with an already copied key; the list has room.
  void AppendMember(const MemberKey& key, IValue* child);
  // Appends a new Null member; the invalid value without memory (nothing changed then).
  IValue* AppendNewMember(const char* key, uint64_t keyLength);
  // Takes member `index` out of the list, then releases it.
  void DropMemberAt(uint32_t index);
  // A new Null child linked to this container, or null without memory.
  IValue* NewChild();

  // Texts up to this length live in the payload itself.
  static constexpr uint8_t kInlineText = 15;
  static constexpr uint8_t kHeapText = 0xFF;

  Kind kind_;
  // A String's length when it is held in place, else kHeapText.
  uint8_t textLength_ = 0;
  IValue* parent_ = nullptr;
  Payload payload_{};
};

}  // namespace Z
