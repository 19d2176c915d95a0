#pragma once
// The compact stored form of a property collection: one record per property, {u8 type, u8
// flag, u16 id, value}, little endian, no header. Names travel as ids of a dictionary.
#include <cstdint>

#include "sdk/IInputStream.h"
#include "sdk/IInterface.h"
#include "sdk/IOutputStream.h"
#include "values/IIDs.h"
#include "values/IProps.h"

namespace Z::Props {

class IBinarySerializer : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.IBinarySerializer";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Writes the flagged properties to a file, replacing it only once the data is complete.
  virtual uint32_t SaveToFile(const IProps* collection, IIDs* dictionary, const char16_t* path) = 0;
  virtual uint32_t SaveToFile(const IProps* collection, IIDs* dictionary, const char* path) = 0;
  virtual uint32_t WriteToStream(const IProps* collection, IIDs* dictionary, IO::IOutputStream* stream,
                                 bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) = 0;
  // A process-heap buffer (null with size 0 when nothing was written) that FreeBuffer frees.
  virtual uint32_t WriteToMemory(const IProps* collection, IIDs* dictionary, uint8_t** data, uint64_t* size,
                                 bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) = 0;
  virtual uint32_t LoadFromFile(IProps* collection, IIDs* dictionary, const char16_t* path) = 0;
  virtual uint32_t LoadFromFile(IProps* collection, IIDs* dictionary, const char* path) = 0;
  virtual uint32_t ReadFromStream(IProps* collection, IIDs* dictionary, IO::IInputStream* stream) = 0;
  // Sets every record's property; the others stay.
  virtual uint32_t ReadFromMemory(IProps* collection, IIDs* dictionary, const void* data, uint64_t size) = 0;
  virtual uint32_t FreeBuffer(void* data) = 0;
};

}  // namespace Z::Props
