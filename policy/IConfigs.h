#pragma once
// The plug-ins' configurations after the start: one document {"plugins": [{"name": class id,
// "config": {...}}, ...]} whose entries are handed to the plug-in of that name.
#include <cstdint>

#include "sdk/IInterface.h"
#include "values/IValue.h"

namespace Z::Policy {

class IConfigs : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IConfigs";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Stores a copy of the object as the plug-in's configuration; the plug-in is not told.
  virtual uint32_t SetConfig(const char* name, const IValue* config) = 0;
  // Reads a document from a JSON file and applies it as SetConfigs does.
  virtual uint32_t LoadFromFile(const char16_t* path) = 0;
  virtual uint32_t LoadFromFile(const char* path) = 0;
  // Hands each entry's "config" to its plug-in and stores the ones accepted; the document is
  // only read.
  virtual uint32_t SetConfigs(const IValue* document) = 0;
  // A new value {"name", "config"} for the stored entry of that name, owned by the caller.
  virtual uint32_t GetConfig(const char* name, IValue** result) = 0;
  // Replaces the file with the stored document; the old file stays when the save fails.
  virtual uint32_t SaveToFile(const char16_t* path) = 0;
  virtual uint32_t SaveToFile(const char* path) = 0;
  // A new copy of the stored document (null when none is stored), owned by the caller.
  virtual uint32_t GetConfigs(IValue** result) = 0;
};

}  // namespace Z::Policy
