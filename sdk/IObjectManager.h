#pragma once
#include <cstdint>
#include <cstring>

#include "cx/WChar.h"
#include "sdk/IInterface.h"
#include "sdk/IObject.h"

namespace Z {

// The table of live component objects of one SDK run: every component finds every other
// through it, by name (the class id it was added under), by interface id, or by walking the
// objects in the order they were added.
class IObjectManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IObjectManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Called by ForEach for each object that passes the filters; a non-zero status may end the
  // walk.
  using ForEachCallback = uint32_t (*)(void* context, IObject* object);

  // Loads a plug-in library, asks its entry for the class and adds what it answers. 0; 22 when
  // memory runs out or the library makes no such object; 13 or 34 from the loader.
  virtual uint32_t AddObject(const WChar* modulePath, const char* classId) = 0;
  // Makes the class through the factories already added and adds it. 0; 3 when it cannot be
  // made; 22 when memory runs out.
  virtual uint32_t AddObject(const char* classId) = 0;
  // Adds the object under its class id, taking a reference of its own. 0, also when the name is
  // taken (the object is then not added); 22 when memory runs out.
  virtual uint32_t AddObject(IObject* object) = 0;
  // 0, or 3 when no object has that name.
  virtual uint32_t RemoveObject(const char* name) = 0;
  // Releases every object, the last added first. Always 0.
  virtual uint32_t RemoveAll() = 0;
  // The object of that name with one reference added, or null.
  virtual IObject* GetObject(const char* name) = 0;
  // A new object from the factory that lists the class id, holding one reference; not added.
  virtual IObject* CreateObject(const char* classId) = 0;
  // The interface of the earliest added object that offers the id, one reference added; null.
  virtual IInterface* GetInterface(const char* interfaceId) = 0;
  // Calls back for each object in the order added (or the reverse) whose class id is one of
  // `classIds` and that offers one of `interfaceIds`; each array ends with a null entry and a
  // null array filters nothing. 0, or the callback's status that stopped the walk.
  virtual uint32_t ForEach(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                           const char* const* classIds, const char* const* interfaceIds) const = 0;
  virtual uint32_t ForEach(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                           const char* const* classIds, const char* const* interfaceIds) = 0;
};

// The manager's answer for I's id converted to I, holding one reference that the caller
// releases; null when no object offers it. The id of the answer is checked before the
// conversion, as for a typed query; an answer that fails it is released.
template <typename I>
I* GetInterface(IObjectManager* manager) {
  if (manager == nullptr) return nullptr;
  IInterface* part = manager->GetInterface(I::kInterfaceId);
  if (part == nullptr) return nullptr;
  const char* id = part->GetInterfaceId();
  if (id == nullptr || std::strcmp(id, I::kInterfaceId) != 0) {
    part->Release();
    return nullptr;
  }
  return static_cast<I*>(part);
}

}  // namespace Z
