#pragma once
#include <cstdint>

#include "sdk/IObjectFwd.h"

namespace Z {

// Base of every component object. Ids are compared byte for byte; a doubled operation is a pair
// of adjacent overloads, the constant form first, and both behave the same.
class IObject {
 protected:
  // Only the object's final release ends it; nobody deletes through this pointer.
  virtual ~IObject() = default;

 public:
  virtual const char* GetClassId() const = 0;
  virtual bool Supports(const char* interfaceId) const = 0;
  // The interface with one reference added, or null.
  virtual IInterface* QueryInterface(const char* interfaceId) const = 0;
  virtual IInterface* QueryInterface(const char* interfaceId) = 0;
  virtual uint32_t AddRef() const = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() const = 0;
  virtual uint32_t Release() = 0;
  // The object manager that holds the object; no reference is added.
  virtual IObjectManager* GetOwner() const = 0;
  virtual IObjectManager* GetOwner() = 0;
  virtual void EnumInterfaces(IInterfaceList* list) const = 0;
  virtual void SetOwner(IObjectManager* owner) = 0;
  virtual void SetOuter(IObject* outer) = 0;
  // The aggregating object, or null; no reference is added.
  virtual IObject* GetOuter() const = 0;
  virtual IObject* GetOuter() = 0;

  IObject(const IObject&) = delete;
  IObject& operator=(const IObject&) = delete;

 protected:
  IObject() = default;
};

// The factory of a class: a new object holding one reference, aggregated into `outer` when it
// is given, or null.
using ObjectFactoryFn = IObject* (*)(IObject* outer);

}  // namespace Z
