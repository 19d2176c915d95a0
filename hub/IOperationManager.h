#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/QueryInterface.h"

namespace Z::QB {

struct DriverRecord;

// The operation hub: the driver's operations come in here, and handlers register here. A
// registration names the handler object by its name in the owner's object manager: 3 when no
// object bears it, otherwise the handler list's answer (0, 22, 33); an unregistration answers
// 0 once the element is out of its list, calls in flight having ended.
class IOperationManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IOperationManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // A filter record; the verdicts go back into the record and `filterFlags`. Always 0.
  virtual uint32_t OnFilter(const DriverRecord* record, uint64_t size, bool blocking,
                            uint32_t threadIndex, bool lowPriority, uint64_t* filterFlags) = 0;
  // A notification record. Always 0.
  virtual uint32_t OnNotification(const DriverRecord* record, uint64_t size,
                                  uint32_t threadIndex) = 0;
  // A log operation record. Always 0.
  virtual uint32_t OnLogOperation(const DriverRecord* record, uint64_t size,
                                  uint32_t threadIndex) = 0;

  // "global_filter_callbacks", under a filter name pattern.
  virtual uint32_t RegisterFilterHandler(const char* objectName, const char* filterName) = 0;
  virtual uint32_t UnregisterFilterHandler(const char* objectName, const char* filterName) = 0;
  // "global_notification_callbacks", under a notification name pattern.
  virtual uint32_t RegisterNotificationHandler(const char* objectName, const char* name) = 0;
  virtual uint32_t UnregisterNotificationHandler(const char* objectName, const char* name) = 0;
  // "process_interceptor_callbacks".
  virtual uint32_t RegisterProcessInterceptor(const char* objectName) = 0;
  virtual uint32_t UnregisterProcessInterceptor(const char* objectName) = 0;
  // "dll_interceptor_callbacks", plus the internal rule that makes the driver report image
  // loads; these answer the rule's status where it is added or removed.
  virtual uint32_t RegisterDLLInterceptorHandler(const char* objectName) = 0;
  virtual uint32_t UnregisterDLLInterceptorHandler(const char* objectName) = 0;
};

// The hub interface of an object, holding one reference the caller releases; null when the
// object offers none or answers with an interface of another type.
inline IOperationManager* QueryOperationManager(IObject* object) {
  return QueryInterface<IOperationManager>(object);
}

}  // namespace Z::QB
