/*
 * Declares one node of a document tree and the codes for what it can hold. A caller asks a node
 * for its kind, reads or replaces its content, and reaches child nodes by index or by key. The
 * node also carries its own JSON input and output, so a tree can be loaded or stored through any
 * node. Most changing operations report a status, while the typed getters take a fallback instead.
 */
#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z {

namespace IO {
// Declarations are enough here because only pointers appear below; code that passes a concrete
// stream or buffer must include its full definition for the conversion to the base.
class IInputStream;
class IOutputStream;
}  // namespace IO
namespace Util {
class IBuffer;
}  // namespace Util

// What a value holds. Kind 0 belongs to the shared invalid value alone.
enum class ValueKind : uint32_t {
  // The numbers are compiled into callers, so renumbering a kind would break plug-ins built
  // earlier.
  Invalid = 0,
  Null = 1,
  Bool = 2,
  Int = 3,
  Double = 4,
  String = 5,
  Binary = 6,
  Array = 7,
  Object = 8,
};

// One node of a document tree. The operations keep their order: hosts and plug-ins call them
// through the table. Returned values, texts and blocks are borrowed; failed look-ups answer
// the shared invalid value, so chains of look-ups never meet a null pointer.
class IValue : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IValue";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // An operation inserted here would shift the table slots after it, and a plug-in built earlier
  // would then call the wrong one.
  virtual uint32_t CopyFrom(const IValue* source) = 0;
  virtual IValue* GetParent() = 0;
  virtual const IValue* GetParent() const = 0;
  virtual void SetParent(IValue* parent) = 0;
  virtual ValueKind GetKind() const = 0;
  virtual uint32_t SetKind(ValueKind kind) = 0;
  // The test to make after a look-up: a missing child is not a null pointer, so comparing the
  // result with null tells nothing.
  virtual bool IsValid() const = 0;
  virtual bool IsInvalid() const = 0;
  virtual bool IsNull() const = 0;
  virtual bool IsBool() const = 0;
  virtual bool IsInt() const = 0;
  virtual bool IsDouble() const = 0;
  virtual bool IsString() const = 0;
  virtual bool IsBinary() const = 0;
  virtual bool IsArray() const = 0;
  virtual bool IsObject() const = 0;
  virtual uint32_t SetNull() = 0;
  virtual uint32_t SetBool(bool value) = 0;
  virtual bool GetBool(bool defaultValue) const = 0;
  virtual uint32_t SetInt(int64_t value) = 0;
  // No status comes back: if GetInt(-1) gives -1, only the kind tells a stored -1 from the
  // fallback.
  virtual int64_t GetInt(int64_t defaultValue) const = 0;
  virtual uint32_t SetDouble(double value) = 0;
  virtual double GetDouble(double defaultValue) const = 0;
  virtual uint32_t SetString(const char* bytes, uint64_t length) = 0;
  virtual uint32_t SetString(const char* text) = 0;
  virtual const char* GetString(const char* defaultValue) const = 0;
  // Needed for texts with a NUL inside, where counting up to the first NUL would stop short.
  virtual uint64_t GetStringLength(uint64_t defaultValue) const = 0;
  virtual uint32_t AllocBinary(uint64_t size) = 0;
  virtual uint32_t SetBinary(const void* bytes, uint64_t size) = 0;
  virtual void* GetBinaryData(void* defaultValue) = 0;
  // Passing a `const void*` fallback selects this overload even on a mutable node, since it cannot
  // convert to `void*`.
  virtual const void* GetBinaryData(const void* defaultValue) const = 0;
  virtual uint64_t GetBinarySize(uint64_t defaultValue) const = 0;
  virtual uint32_t SetArray() = 0;
  virtual int32_t ArrayCount() const = 0;
  virtual IValue* Element(int32_t index) = 0;
  virtual const IValue* Element(int32_t index) const = 0;
  virtual uint32_t InsertElement(IValue* value, int32_t index) = 0;
  virtual IValue* AddElement(int32_t index) = 0;
  virtual uint32_t RemoveElement(int32_t index) = 0;
  virtual uint32_t ClearElements() = 0;
  virtual uint32_t SetObject() = 0;
  virtual int32_t MemberCount() const = 0;
  virtual const char* MemberName(int32_t index) const = 0;
  // With "a" absent, Member("a")->Member("b") still runs and ends at the invalid value.
  virtual IValue* Member(const char* key) = 0;
  virtual const IValue* Member(const char* key) const = 0;
  virtual IValue* MemberValue(int32_t index) = 0;
  virtual const IValue* MemberValue(int32_t index) const = 0;
  virtual bool HasMember(const char* key) const = 0;
  virtual uint32_t SetMember(IValue* value, const char* key, bool replace) = 0;
  virtual IValue* AddMember(const char* key, bool replace) = 0;
  virtual uint32_t RemoveMember(const char* key) = 0;
  virtual uint32_t RemoveMemberAt(int32_t index) = 0;
  virtual uint32_t ClearMembers() = 0;
  virtual IValue* Invalid() = 0;
  virtual const IValue* Invalid() const = 0;
  // A bare nullptr does not compile as the single argument, because it fits both the stream and
  // the text overload.
  virtual uint32_t ReadJSON(IO::IInputStream* stream) = 0;
  virtual uint32_t ReadJSON(const void* bytes, uint64_t length) = 0;
  virtual uint32_t ReadJSON(const char* text) = 0;
  virtual uint32_t WriteJSON(IO::IOutputStream* stream) const = 0;
  virtual uint32_t WriteJSON(Util::IBuffer** buffer) const = 0;
  virtual uint32_t WriteJSON(Util::IBuffer* buffer) const = 0;
  // Places kept for operations that were never built; each answers 20.
  virtual uint32_t Reserved1() = 0;
  virtual uint32_t Reserved2() = 0;
  virtual uint32_t Reserved3() = 0;
  virtual uint32_t Reserved4() = 0;
  virtual uint32_t Reserved5() = 0;
  virtual uint32_t Reserved6() = 0;
  virtual uint32_t Reserved7() = 0;
  // Stands behind the reserved places, so removing one of those would move this slot.
  virtual uint32_t Hash(uint64_t* result) const = 0;

  // The SDK's name for reading a NUL-terminated text.
  uint32_t ReadJSONText(const char* text) { return ReadJSON(text); }
};

}  // namespace Z
