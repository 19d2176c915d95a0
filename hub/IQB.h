#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IInterface.h"

namespace Z::QB {

class IOperation;
struct PortLibrary;

// The driver link as the rest of the kit reaches it: commands, options and queries passed
// straight to the port client (answering its Windows error numbers), the port client's table,
// and the driver's operation lists. Valid between the driver plug-in's PreStart and PostStop.
class IQB : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IQB";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Called for each record of a list with an operation that lives for the call only.
  using OperationListCallback = void (*)(IOperation* operation, void* context);

  virtual void* Alloc(uint32_t size) = 0;
  virtual uint32_t Free(void* block) = 0;
  virtual uint32_t GetOption(uint32_t number, uint64_t* value) = 0;
  virtual uint32_t SetOption(uint32_t number, uint64_t value) = 0;
  virtual uint32_t SendData(uint32_t command, const void* data, uint32_t size) = 0;
  // A command with `inSize` bytes of request; the answer (without its header) goes to `out`.
  virtual uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out,
                                   uint32_t outSize) = 0;
  // `objectId` is 16 bytes, `answer` 32.
  virtual uint32_t GetScanObjectHandle(const uint8_t* objectId, uint32_t worker, uint8_t lowPriority,
                                       void* answer) = 0;
  virtual uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const void* answer) = 0;
  virtual uint32_t QueryScanObjectName(const uint8_t* objectId, WChar** name) = 0;
  virtual uint32_t SendFileHandle(const WChar* path, uint8_t ntPath, uint32_t value) = 0;
  virtual uint32_t GetDosName(const WChar* volumeName, WChar* out, uint32_t outLength) = 0;
  // Null before the plug-in's PreStart and after its PostStop.
  virtual PortLibrary* GetPortTable() = 0;
  // Lists 150 and 151. 0; 22 without a buffer; 23 when the driver answers an error.
  virtual uint32_t QueryOperationList(OperationListCallback callback, void* context) = 0;
  virtual uint32_t QueryNotificationList(OperationListCallback callback, void* context) = 0;
};

}  // namespace Z::QB
