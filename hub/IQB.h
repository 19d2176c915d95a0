#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"

namespace Z::QB {

class IOperation;
struct PortLibrary;

// Called once for each record of a list the driver hands back; the operation lives for the call
// only. The result is not looked at.
using OperationListCallback = uint32_t (*)(IOperation* operation, void* context);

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
  kCommandSendData = 8220,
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

// The driver link: what the rest of the kit sends to the minifilter driver and asks of it. Each
// forwarding operation takes and answers what the port client's entry of the same name does
// (hub/PortLibrary.h): its Windows error number, 21 while the driver plug-in holds no port
// table (hub/DriverLink.h). They are valid from the callers' start phases to their stop phases.
class IQB : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IQB";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // A block of the port client's heap, or null.
  virtual void* Alloc(uint32_t size) = 0;
  virtual uint32_t Free(void* block) = 0;
  // Driver options (152: the driver's start time).
  virtual uint32_t GetOption(uint32_t number, uint64_t* value) = 0;
  virtual uint32_t SetOption(uint32_t number, uint64_t value) = 0;
  // A control command with a payload and no answer (8220: the short-name list).
  virtual uint32_t SendData(uint32_t command, const void* data, uint32_t size) = 0;
  // A command with a request and an answer (1, 158-162, 8219).
  virtual uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out,
                                   uint32_t outSize) = 0;
  // The 32-byte answer for a pending file operation (its second u64 is a handle), kept in the
  // worker's slot for the message. `objectId` is the 16-byte id as two u64 words.
  virtual uint32_t GetScanObjectHandle(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority,
                                       uint8_t* answer) = 0;
  virtual uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const uint8_t* answer) = 0;
  virtual uint32_t QueryScanObjectName(const uint64_t* objectId, WChar** name) = 0;
  virtual uint32_t SendFileHandle(const WChar* path, uint8_t ntPath, uint32_t value) = 0;
  // The DOS name of a volume named by its NT device name or "\??\Volume{...}": a drive letter
  // and colon, or a mount folder, ended by a zero character. 122 when `outLength` characters
  // do not hold it.
  virtual uint32_t GetDosName(const WChar* volumeName, WChar* out, uint32_t outLength) = 0;
  // The port client's function table, or null while the plug-in holds none; for the entries
  // without an operation here (QuerySetDriverInfo).
  virtual const PortLibrary* GetPortTable() = 0;
  // The driver's lists 150 and 151. 0, 22 (no buffer) or 23 (the driver answered an error).
  virtual uint32_t QueryOperationList(OperationListCallback callback, void* context) = 0;
  virtual uint32_t QueryNotificationList(OperationListCallback callback, void* context) = 0;
};

}  // namespace Z::QB
