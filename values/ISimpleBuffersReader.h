#pragma once
// The foundation's interface through which generated record readers pull typed fields out of a
// structured source, field by field, entering and leaving nested objects and arrays.
#include <cstdint>
#include <vector>

#include "cx/Result.h"
#include "cx/String.h"

namespace CX::SimpleBuffers {

// The byte blocks that ReadBlob fills: on the process heap, like the foundation's strings.
using ByteVector = std::vector<uint8_t, ProcessHeapAlloc<uint8_t>>;

// A plain interface: no reference count, destroyed by its owner. Every read takes its out
// argument and the member key of the field, or null for the next element of the current array.
class IReader {
 public:
  virtual ~IReader() = default;

  virtual Result Begin() = 0;
  virtual Result End() = 0;
  virtual Result ReadBool(bool& out, const char* key) = 0;
  virtual Result ReadInt8(int8_t& out, const char* key) = 0;
  virtual Result ReadUInt8(uint8_t& out, const char* key) = 0;
  virtual Result ReadInt16(int16_t& out, const char* key) = 0;
  virtual Result ReadUInt16(uint16_t& out, const char* key) = 0;
  virtual Result ReadInt32(int32_t& out, const char* key) = 0;
  virtual Result ReadUInt32(uint32_t& out, const char* key) = 0;
  virtual Result ReadInt64(int64_t& out, const char* key) = 0;
  virtual Result ReadUInt64(uint64_t& out, const char* key) = 0;
  virtual Result ReadFloat(float& out, const char* key) = 0;
  virtual Result ReadDouble(double& out, const char* key) = 0;
  virtual Result ReadString(String& out, const char* key) = 0;
  virtual Result ReadBlob(ByteVector& out, const char* key) = 0;
  // Places kept for two reads that were never settled.
  virtual Result ReadReserved1(void* first, void* second, void* third, const char* key) = 0;
  virtual Result ReadReserved2(void* data, const char* key) = 0;
  virtual Result EnterObject(const char* key) = 0;
  virtual Result LeaveObject() = 0;
  virtual Result EnterArray(const char* key) = 0;
  virtual Result LeaveArray() = 0;

 protected:
  IReader() = default;
  IReader(const IReader&) = default;
  IReader& operator=(const IReader&) = default;
};

}  // namespace CX::SimpleBuffers
