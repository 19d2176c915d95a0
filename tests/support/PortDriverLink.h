#pragma once
// A driver link ("Z.QB.IQB") whose operations go through the port client to the emulated
// driver, as the driver plug-in's do, for components that send commands or read options. The
// test starts the port client's control service (DriverScope) and attaches its table.
//
//   TestSupport::DriverScope scope;
//   ASSERT_EQ(scope.Ports()->Init(Z::QB::kServiceControl), 0u);
//   auto* link = TestSupport::PortDriverLink::Make(nullptr);
//   link->link.Attach(scope.Ports());
//   ... scope.Driver().SentData() ...
//   link->link.Detach();
//   scope.Ports()->Uninit(Z::QB::kServiceControl);
#include "hub/DriverLink.h"
#include "hub/IQB.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class PortDriverLink final : public QuietPlugin<PortDriverLink, Z::QB::IQB> {
 public:
  static constexpr const char* kClassId = "Z.QB.FLTUM";

  Z::QB::DriverLink link;

  void* Alloc(uint32_t size) override { return link.Alloc(size); }
  uint32_t Free(void* block) override { return link.Free(block); }
  uint32_t GetOption(uint32_t number, uint64_t* value) override { return link.GetOption(number, value); }
  uint32_t SetOption(uint32_t number, uint64_t value) override { return link.SetOption(number, value); }
  uint32_t SendData(uint32_t command, const void* data, uint32_t size) override {
    return link.SendData(command, data, size);
  }
  uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize) override {
    return link.QueryDriverInfo(command, in, inSize, out, outSize);
  }
  uint32_t GetScanObjectHandle(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority,
                               uint8_t* answer) override {
    return link.GetScanObjectHandle(objectId, worker, lowPriority, answer);
  }
  uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const uint8_t* answer) override {
    return link.ReleaseScanObjectHandle(worker, lowPriority, answer);
  }
  uint32_t QueryScanObjectName(const uint64_t* objectId, Z::WChar** name) override {
    return link.QueryScanObjectName(objectId, name);
  }
  uint32_t SendFileHandle(const Z::WChar* path, uint8_t ntPath, uint32_t value) override {
    return link.SendFileHandle(path, ntPath, value);
  }
  uint32_t GetDosName(const Z::WChar* volumeName, Z::WChar* out, uint32_t outLength) override {
    return link.GetDosName(volumeName, out, outLength);
  }
  const Z::QB::PortLibrary* GetPortTable() override { return link.Table(); }
  uint32_t QueryOperationList(Z::QB::OperationListCallback, void*) override { return 20; }
  uint32_t QueryNotificationList(Z::QB::OperationListCallback, void*) override { return 20; }
};

}  // namespace TestSupport
