#pragma once
#include <cstdint>

#include "hub/PortLibrary.h"
#include "sdk/IInterface.h"

namespace Z::QB {

class IOperation;

// One record of a driver operation list: a view valid for the call only.
using OperationListCallback = void (*)(IOperation* operation, void* context);

// Driver commands and options that components send through IQB.
enum : uint32_t {
  kCommandDriverVersion = 1,   // QueryDriverInfo, no input, 8 bytes: DriverVersion
  kCommandCreateHandle = 158,  // QueryDriverInfo, 40 bytes in, 32 out: bytes 8-15 a handle
  kCommandGetFingerprints = 159,
  kCommandGetCertificates = 160,
  kCommandGetFileVersion = 161,
  kCommandOpenSection = 162,   // QueryDriverInfo, 40 bytes in, 32 out: a section and its data size
  kOptionDriverStartTime = 152,
  kCommandSetProcessBlock = 8216,  // QuerySetDriverInfo through GetPortTable
  kCommandPersistentRules = 8219,
  kCommandSetBlockByKey = 8223,    // QuerySetDriverInfo through GetPortTable
};

// The answer to kCommandDriverVersion.
struct DriverVersion {
  uint32_t Minor;
  uint32_t Major;
};

// A driver from 1.167 on takes per-process blocks by their content key alone.
inline bool IsNewDriver(const DriverVersion& version) {
  return version.Major > 1 || (version.Major == 1 && version.Minor >= 167);
}

// The driver link as the rest of the kit reaches it. Each forwarding operation takes and
// answers what the port client's entry of the same name does (hub/PortLibrary.h); they hold
// only between the driver plug-in's PreStart and PostStop, and answer 21 (Alloc and
// GetPortTable null) while it holds no port table.
class IQB : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IQB";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual void* Alloc(uint32_t size) = 0;
  virtual uint32_t Free(void* block) = 0;
  virtual uint32_t GetOption(uint32_t number, uint64_t* value) = 0;
  virtual uint32_t SetOption(uint32_t number, uint64_t value) = 0;
  virtual uint32_t SendData(uint32_t command, const void* data, uint32_t size) = 0;
  virtual uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out,
                                   uint32_t outSize) = 0;
  virtual uint32_t GetScanObjectHandle(const ScanObjectId* id, uint32_t worker, uint8_t lowPriority,
                                       ScanObjectAnswer* out) = 0;
  virtual uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const ScanObjectAnswer* answer) = 0;
  virtual uint32_t QueryScanObjectName(const ScanObjectId* id, char16_t** name) = 0;
  virtual uint32_t SendFileHandle(const char16_t* path, uint8_t ntPath, uint32_t value) = 0;
  virtual uint32_t GetDosName(const char16_t* volumeName, char16_t* out, uint32_t outLength) = 0;
  // The port client's table, for the entries without an operation here (QuerySetDriverInfo).
  virtual const PortLibrary* GetPortTable() = 0;
  // The driver's lists 150 and 151: 0, 22 when the buffer cannot be had, 23 when the driver
  // refuses the list.
  virtual uint32_t QueryOperationList(OperationListCallback callback, void* context) = 0;
  virtual uint32_t QueryNotificationList(OperationListCallback callback, void* context) = 0;
};

}  // namespace Z::QB
