#pragma once
// A driver link ("Z.QB.IQB") that offers a port table whose calls a test fills in; the table
// can be taken away. Every other call answers 20.
//
//   auto* link = TestSupport::PortTableLink::Make(nullptr);
//   link->Table().QueryDriverInfo = &RecordQuery;
//   provider->SetDriverLink(link);
#include "hub/IQB.h"
#include "hub/PortLibrary.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class PortTableLink final : public QuietPlugin<PortTableLink, Z::QB::IQB> {
 public:
  static constexpr const char* kClassId = "Z.Test.PortTableLink";
  bool hasTable = true;

  Z::QB::PortLibrary& Table() { return table_; }

  const Z::QB::PortLibrary* GetPortTable() override { return hasTable ? &table_ : nullptr; }
  void* Alloc(uint32_t) override { return nullptr; }
  uint32_t Free(void*) override { return 20; }
  uint32_t GetOption(uint32_t, uint64_t*) override { return 20; }
  uint32_t SetOption(uint32_t, uint64_t) override { return 20; }
  uint32_t SendData(uint32_t, const void*, uint32_t) override { return 20; }
  uint32_t QueryDriverInfo(uint32_t, const void*, uint32_t, void*, uint32_t) override { return 20; }
  uint32_t GetScanObjectHandle(const uint64_t*, uint32_t, uint8_t, uint8_t*) override { return 20; }
  uint32_t ReleaseScanObjectHandle(uint32_t, uint8_t, const uint8_t*) override { return 20; }
  uint32_t QueryScanObjectName(const uint64_t*, Z::WChar**) override { return 20; }
  uint32_t SendFileHandle(const Z::WChar*, uint8_t, uint32_t) override { return 20; }
  uint32_t GetDosName(const Z::WChar*, Z::WChar*, uint32_t) override { return 20; }
  uint32_t QueryOperationList(Z::QB::OperationListCallback, void*) override { return 20; }
  uint32_t QueryNotificationList(Z::QB::OperationListCallback, void*) override { return 20; }

 private:
  Z::QB::PortLibrary table_{};
};

}  // namespace TestSupport
