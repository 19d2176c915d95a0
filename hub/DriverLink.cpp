/*
 * Forwards each call to the port client's table, or reports not ready when none is attached. Each
 * method loads the table pointer once into a local, so a Detach between the test and the call
 * cannot turn it null. The link does not count calls in progress: whoever detaches must keep the
 * table itself valid until they have returned.
 */
#include "hub/DriverLink.h"

namespace Z::QB {

void* DriverLink::Alloc(uint32_t size) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->Alloc(size) : nullptr;
}

// Without a table the block is not released, so blocks must be given back before Detach.
uint32_t DriverLink::Free(void* block) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->Free(block) : kNotReady;
}

// When no table is held `value` is left as it was, so callers must look at the result before
// reading it.
uint32_t DriverLink::GetOption(uint32_t number, uint64_t* value) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->GetOption(number, value) : kNotReady;
}

uint32_t DriverLink::SetOption(uint32_t number, uint64_t value) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->SetOption(number, value) : kNotReady;
}

uint32_t DriverLink::SendData(uint32_t command, const void* data, uint32_t size) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->SendData(command, data, size) : kNotReady;
}

uint32_t DriverLink::QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out,
                                     uint32_t outSize) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->QueryDriverInfo(command, in, inSize, out, outSize) : kNotReady;
}

uint32_t DriverLink::GetScanObjectHandle(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority,
                                         uint8_t* answer) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->GetScanObjectHandle(objectId, worker, lowPriority, answer) : kNotReady;
}

uint32_t DriverLink::ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const uint8_t* answer) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->ReleaseScanObjectHandle(worker, lowPriority, answer) : kNotReady;
}

// On kNotReady `name` is not set to null; the caller must not use or free it then.
uint32_t DriverLink::QueryScanObjectName(const uint64_t* objectId, char16_t** name) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->QueryScanObjectName(objectId, name) : kNotReady;
}

uint32_t DriverLink::SendFileHandle(const char16_t* path, uint8_t ntPath, uint32_t value) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->SendFileHandle(path, ntPath, value) : kNotReady;
}

uint32_t DriverLink::GetDosName(const char16_t* volumeName, char16_t* out, uint32_t outLength) const {
  const PortLibrary* table = Table();
  return table != nullptr ? table->GetDosName(volumeName, out, outLength) : kNotReady;
}

}  // namespace Z::QB
