#pragma once
// The tagged text form of a property collection: a value object with one member per property,
// whose text carries the property's flag, type and value ("u32:1234", "*str:text"; arrays as
// {"type": "i16[]:", "items": ["1", "2"]}), so that every type survives JSON.
#include <cstdint>

#include "sdk/IInputStream.h"
#include "sdk/IInterface.h"
#include "sdk/IOutputStream.h"
#include "values/IProps.h"
#include "values/IValue.h"

namespace Z::Props {

class IValueSerializer : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.IValueSerializer";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Replaces the file with the collection's JSON text; the old file stays when the save fails.
  virtual uint32_t SaveToFile(const IProps* collection, const char16_t* path, bool onlyFlagged,
                              const char* const* skipNames, uint64_t skipCount) = 0;
  virtual uint32_t SaveToFile(const IProps* collection, const char* path, bool onlyFlagged,
                              const char* const* skipNames, uint64_t skipCount) = 0;
  virtual uint32_t WriteJSON(const IProps* collection, IO::IOutputStream* stream, bool onlyFlagged,
                             const char* const* skipNames, uint64_t skipCount) = 0;
  // Adds one member per written property to the target, which becomes an object.
  virtual uint32_t ToValue(const IProps* collection, IValue* target, bool onlyFlagged,
                           const char* const* skipNames, uint64_t skipCount) = 0;
  virtual uint32_t LoadFromFile(IProps* collection, const char16_t* path) = 0;
  virtual uint32_t LoadFromFile(IProps* collection, const char* path) = 0;
  virtual uint32_t ReadJSON(IProps* collection, IO::IInputStream* stream) = 0;
  // Sets one property per member; properties the source does not name stay as they were.
  virtual uint32_t FromValue(IProps* collection, const IValue* source) = 0;
};

}  // namespace Z::Props
