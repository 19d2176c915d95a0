/*
 * Gives a value test what it needs around a value: a scope that owns it, its JSON text as a
 * string, and the byte total of the value heap at a given moment. Text comes from running the JSON
 * writer into a target that gathers chunks, and a target with a limit shows how the writer takes a
 * refused chunk. The forwarding value owns a kit value and answers through it, so code under test
 * meets an IValue that is not the kit's own. Both owners give up one reference in their
 * destructors, so pointers read from them are borrowed, except one taken with release().
 */
#pragma once
// Small helpers for the value tests: an owning handle, JSON text in and out of a value, and a
// chunk target that can be told to refuse.
#include <cstdint>
#include <string>

#include "cx/Formatter.h"
#include "sdk/ZMem.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace ZTest {

// Holds one reference to a value and drops it at the end of the scope.
class Held {
 public:
  // Takes over the reference the pointer comes with and adds none, so passing a borrowed pointer
  // would drop a reference that belongs to someone else. The default argument is evaluated at each
  // call, which gives every default-made handle a value of its own.
  explicit Held(Z::IValue* value = Z::Value::New()) : value_(value) {}
  ~Held() {
    // Null after release(), or when the handle was built on null.
    if (value_ != nullptr) value_->Release();
  }
  // A copy would hold the same pointer and release the one reference twice. Declaring these also
  // leaves the class without moves.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Z::IValue* operator->() const { return value_; }
  Z::IValue* get() const { return value_; }
  // Passes the reference to the caller, who must release it from then on; clearing the field keeps
  // the destructor from doing so too. A second call returns null.
  Z::IValue* release() {
    Z::IValue* v = value_;
    value_ = nullptr;
    return v;
  }

 private:
  Z::IValue* value_;
};

// Collects delivered chunks; refuses every delivery once `limit` bytes have arrived.
class TextTarget final : public CX::Str::FormatTarget {
 public:
  explicit TextTarget(uint64_t limit = UINT64_MAX) : limit_(limit) {}
  uint32_t Deliver(const char* bytes, size_t length) override {
    // Takes a chunk whole or not at all, and the limit itself may be reached: with limit 10 and 8
    // bytes held, 2 more are taken, while 3 are refused with status 11 and leave the text at 8. A
    // smaller chunk after that is still taken if it fits.
    if (text.size() + length > limit_) return 11;
    text.append(bytes, length);
    ++deliveries;
    return 0;
  }
  std::string text;
  // Counts accepted chunks only, an empty one included.
  uint32_t deliveries = 0;

 private:
  uint64_t limit_;
};

// Bytes of the blocks live on the value heap, from its walk.
inline uint64_t ValueHeapBytes() {
  uint64_t total = 0;
  Z::ZMem::Heap(Z::ZMem::kValue).Walk(
      [](const char*, uint32_t, void*, uint64_t size, void* context) {
        *static_cast<uint64_t*>(context) += size;
        return true;
      },
      &total);
  return total;
}

// The writer's text of a value; the status goes to `rc` when asked for.
inline std::string WriteText(const Z::IValue* value, uint64_t depth = 0, uint32_t* rc = nullptr) {
  // Fresh and without a limit, so a failed status does not come from a refused chunk. On failure
  // the text returned is whatever was delivered up to then, which only `rc` tells apart from a
  // full result.
  TextTarget target;
  const uint32_t status = Z::JSONValueWriter::WriteTo(value, target, depth);
  if (rc != nullptr) *rc = status;
  return target.text;
}

// A value of another implementation, as a host may hand the kit: it passes every call on to
// a kit value, whose children are then the kit's own. Its references are not counted.
class ForwardingValue final : public Z::IValue {
 public:
  ForwardingValue() : inner_(Z::Value::New()) {}
  ~ForwardingValue() override { inner_->Release(); }
  Z::IValue* Inner() const { return inner_; }

  // The constant answers mean that no Release() destroys this object; its scope decides, so it
  // must outlive whatever keeps a pointer to it.
  uint32_t AddRef() const override { return 1; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() const override { return 1; }
  uint32_t Release() override { return 1; }
  // The source goes on as it came: another forwarding value is not unwrapped first.
  uint32_t CopyFrom(const Z::IValue* source) override { return inner_->CopyFrom(source); }
  Z::IValue* GetParent() override { return inner_->GetParent(); }
  const Z::IValue* GetParent() const override { return inner_->GetParent(); }
  void SetParent(Z::IValue* parent) override { inner_->SetParent(parent); }
  Z::ValueKind GetKind() const override { return inner_->GetKind(); }
  uint32_t SetKind(Z::ValueKind kind) override { return inner_->SetKind(kind); }
  bool IsValid() const override { return inner_->IsValid(); }
  bool IsInvalid() const override { return inner_->IsInvalid(); }
  bool IsNull() const override { return inner_->IsNull(); }
  bool IsBool() const override { return inner_->IsBool(); }
  bool IsInt() const override { return inner_->IsInt(); }
  bool IsDouble() const override { return inner_->IsDouble(); }
  bool IsString() const override { return inner_->IsString(); }
  bool IsBinary() const override { return inner_->IsBinary(); }
  bool IsArray() const override { return inner_->IsArray(); }
  bool IsObject() const override { return inner_->IsObject(); }
  uint32_t SetNull() override { return inner_->SetNull(); }
  uint32_t SetBool(bool value) override { return inner_->SetBool(value); }
  bool GetBool(bool value) const override { return inner_->GetBool(value); }
  uint32_t SetInt(int64_t value) override { return inner_->SetInt(value); }
  int64_t GetInt(int64_t value) const override { return inner_->GetInt(value); }
  uint32_t SetDouble(double value) override { return inner_->SetDouble(value); }
  double GetDouble(double value) const override { return inner_->GetDouble(value); }
  uint32_t SetString(const char* bytes, uint64_t length) override { return inner_->SetString(bytes, length); }
  uint32_t SetString(const char* text) override { return inner_->SetString(text); }
  const char* GetString(const char* value) const override { return inner_->GetString(value); }
  uint64_t GetStringLength(uint64_t value) const override { return inner_->GetStringLength(value); }
  uint32_t AllocBinary(uint64_t size) override { return inner_->AllocBinary(size); }
  uint32_t SetBinary(const void* bytes, uint64_t size) override { return inner_->SetBinary(bytes, size); }
  void* GetBinaryData(void* value) override { return inner_->GetBinaryData(value); }
  // The const void* argument fits only the const overload, so no cast is needed to reach it.
  const void* GetBinaryData(const void* value) const override { return Inner()->GetBinaryData(value); }
  uint64_t GetBinarySize(uint64_t value) const override { return inner_->GetBinarySize(value); }
  uint32_t SetArray() override { return inner_->SetArray(); }
  int32_t ArrayCount() const override { return inner_->ArrayCount(); }
  Z::IValue* Element(int32_t index) override { return inner_->Element(index); }
  // The two overloads differ in constness alone and `inner_` points to a non-const value, so
  // without the cast the call would go to the non-const one. Member, MemberValue and Invalid need
  // the cast for the same reason.
  const Z::IValue* Element(int32_t index) const override { return static_cast<const Z::IValue*>(inner_)->Element(index); }
  uint32_t InsertElement(Z::IValue* value, int32_t index) override { return inner_->InsertElement(value, index); }
  Z::IValue* AddElement(int32_t index) override { return inner_->AddElement(index); }
  uint32_t RemoveElement(int32_t index) override { return inner_->RemoveElement(index); }
  uint32_t ClearElements() override { return inner_->ClearElements(); }
  uint32_t SetObject() override { return inner_->SetObject(); }
  int32_t MemberCount() const override { return inner_->MemberCount(); }
  const char* MemberName(int32_t index) const override { return inner_->MemberName(index); }
  Z::IValue* Member(const char* key) override { return inner_->Member(key); }
  const Z::IValue* Member(const char* key) const override { return static_cast<const Z::IValue*>(inner_)->Member(key); }
  Z::IValue* MemberValue(int32_t index) override { return inner_->MemberValue(index); }
  const Z::IValue* MemberValue(int32_t index) const override { return static_cast<const Z::IValue*>(inner_)->MemberValue(index); }
  bool HasMember(const char* key) const override { return inner_->HasMember(key); }
  uint32_t SetMember(Z::IValue* value, const char* key, bool replace) override { return inner_->SetMember(value, key, replace); }
  Z::IValue* AddMember(const char* key, bool replace) override { return inner_->AddMember(key, replace); }
  uint32_t RemoveMember(const char* key) override { return inner_->RemoveMember(key); }
  uint32_t RemoveMemberAt(int32_t index) override { return inner_->RemoveMemberAt(index); }
  uint32_t ClearMembers() override { return inner_->ClearMembers(); }
  Z::IValue* Invalid() override { return inner_->Invalid(); }
  const Z::IValue* Invalid() const override { return static_cast<const Z::IValue*>(inner_)->Invalid(); }
  uint32_t ReadJSON(Z::IO::IInputStream* stream) override { return inner_->ReadJSON(stream); }
  uint32_t ReadJSON(const void* bytes, uint64_t length) override { return inner_->ReadJSON(bytes, length); }
  uint32_t ReadJSON(const char* text) override { return inner_->ReadJSON(text); }
  uint32_t WriteJSON(Z::IO::IOutputStream* stream) const override { return inner_->WriteJSON(stream); }
  uint32_t WriteJSON(Z::Util::IBuffer** buffer) const override { return inner_->WriteJSON(buffer); }
  uint32_t WriteJSON(Z::Util::IBuffer* buffer) const override { return inner_->WriteJSON(buffer); }
  // The reserved calls answer a fixed 20 and do not reach the inner value.
  uint32_t Reserved1() override { return 20; }
  uint32_t Reserved2() override { return 20; }
  uint32_t Reserved3() override { return 20; }
  uint32_t Reserved4() override { return 20; }
  uint32_t Reserved5() override { return 20; }
  uint32_t Reserved6() override { return 20; }
  uint32_t Reserved7() override { return 20; }
  // The wrapper therefore hashes like the value Inner() returns.
  uint32_t Hash(uint64_t* result) const override { return inner_->Hash(result); }

 private:
  Z::IValue* inner_;
};

}  // namespace ZTest
