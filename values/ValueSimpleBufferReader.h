#pragma once
#include <cstdint>

#include "values/ISimpleBuffersReader.h"
#include "values/IValue.h"
#include "values/ValueWorkStack.h"

namespace Z {

// A record reader's source over a value tree already parsed from JSON: keyed reads take a
// member of the current object, reads without a key take the next element of the current
// array. Kinds are never converted; integers are cut to the width asked for. One walk on one
// thread; the tree is not referenced and must outlive the reader and stay unchanged.
//
// Statuses: 18 without a root (the value was neither an object nor an array), 17 a container
// or field of the wrong kind or no open frame, 3 a missing member, 31 no element left, 23
// frames still open at End, 19 an unsupported read, 22 no memory for a frame. A failed
// operation changes nothing.
class ValueSimpleBufferReader final : public CX::SimpleBuffers::IReader {
 public:
  explicit ValueSimpleBufferReader(const IValue* value);
  ~ValueSimpleBufferReader() override = default;
  ValueSimpleBufferReader(const ValueSimpleBufferReader&) = delete;
  ValueSimpleBufferReader& operator=(const ValueSimpleBufferReader&) = delete;

  CX::Result Begin() override;
  CX::Result End() override;
  CX::Result ReadBool(bool& out, const char* key) override;
  CX::Result ReadInt8(int8_t& out, const char* key) override;
  CX::Result ReadUInt8(uint8_t& out, const char* key) override;
  CX::Result ReadInt16(int16_t& out, const char* key) override;
  CX::Result ReadUInt16(uint16_t& out, const char* key) override;
  CX::Result ReadInt32(int32_t& out, const char* key) override;
  CX::Result ReadUInt32(uint32_t& out, const char* key) override;
  CX::Result ReadInt64(int64_t& out, const char* key) override;
  CX::Result ReadUInt64(uint64_t& out, const char* key) override;
  CX::Result ReadFloat(float& out, const char* key) override;
  CX::Result ReadDouble(double& out, const char* key) override;
  CX::Result ReadString(CX::String& out, const char* key) override;
  CX::Result ReadBlob(CX::SimpleBuffers::ByteVector& out, const char* key) override;
  CX::Result ReadReserved1(void* first, void* second, void* third, const char* key) override;
  CX::Result ReadReserved2(void* data, const char* key) override;
  CX::Result EnterObject(const char* key) override;
  CX::Result LeaveObject() override;
  CX::Result EnterArray(const char* key) override;
  CX::Result LeaveArray() override;

 private:
  // One entered container: how many children it had when entered and which comes next.
  struct Frame {
    int32_t count;
    int32_t next;
  };

  // The field a read addresses, checked to be of `kind`; 0 with the field, or the status.
  uint32_t Locate(const char* key, ValueKind kind, const IValue*& field);
  // Moves past the element just read when the read was sequential.
  void Advance(const char* key);
  // Reads a field of `kind` into `out` through `take`, moving past it.
  template <typename T, typename Take>
  CX::Result ReadScalar(T& out, const char* key, ValueKind kind, Take take);
  // Reads an Int field cut to T.
  template <typename T>
  CX::Result ReadInteger(T& out, const char* key);
  CX::Result Enter(ValueKind kind, const char* key);
  CX::Result Leave(ValueKind kind);
  CX::Result Reserved(const char* key) const;

  const IValue* root_ = nullptr;
  const IValue* current_ = nullptr;
  ValueWorkStack<Frame, 8> frames_;
};

}  // namespace Z
