// Records that pass the driver record check go through the operation manager's three entries:
// the filter road (with a handler registered under every name and as both interceptors,
// answering differently each time), notifications and log operations. The record is a block of
// exactly its checked size, so that any read past it shows; the filter may change only the
// verdict fields of its first ten items (where items overlap other parts, those parts change
// with them, and the manager reads such a record no further).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/IDLLInterceptor.h"
#include "hub/IFilterHandler.h"
#include "hub/INotificationHandler.h"
#include "hub/IProcessInterceptor.h"
#include "hub/OperationManager.h"
#include "sdk/HandlerLists.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"

namespace {

void Require(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "requirement at line %d failed\n", line);
  std::abort();
}

// Answers every call with the next of a few verdicts and states.
class Answering final : public Z::Object<Answering, Z::QB::IFilterHandler, Z::QB::INotificationHandler,
                                         Z::Process::IInterceptor, Z::DLL::IInterceptor> {
 public:
  static constexpr const char* kClassId = "Z.Fuzz.Answering";

  uint32_t OnFilter(const char*, const char* name, Z::QB::IOperation*, bool, uint32_t, bool, uint64_t, uint64_t,
                    uint32_t, uint32_t* verdict, uint32_t* state, uint64_t* flags) override {
    Require(name != nullptr);
    *verdict = Next() % 3;
    *state = Next() % 2;
    *flags ^= Next();
    return Next() % 5 == 0 ? 1 : 0;
  }
  uint32_t OnNotification(const char*, const char* name, Z::QB::IOperation*, uint32_t) override {
    Require(name != nullptr);
    return 0;
  }
  uint32_t OnProcessStart(Z::QB::IOperation* operation, Z::IObject* image, bool, uint32_t* mode, uint32_t* verdict,
                          uint32_t* state, bool*, bool*) override {
    return Intercept(operation, image, mode, verdict, state);
  }
  uint32_t OnProcessStop(uint32_t) override { return 0; }
  uint32_t OnLoadDLL(Z::QB::IOperation* operation, Z::IObject* image, bool, uint32_t* mode, uint32_t* verdict,
                     uint32_t* state, bool*, bool*) override {
    return Intercept(operation, image, mode, verdict, state);
  }

 private:
  uint32_t Intercept(Z::QB::IOperation* operation, Z::IObject* image, uint32_t* mode, uint32_t* verdict,
                     uint32_t* state) {
    Require(operation != nullptr && image != nullptr);
    *mode = 1 + Next() % 2;
    *verdict = Next() % 4;
    *state = Next() % 3;
    return 0;
  }
  uint32_t Next() {
    counter_ = counter_ * 1103515245u + 12345u;
    return counter_ >> 16;
  }
  uint32_t counter_ = 1;
};

struct Hub {
  Hub() : objects(Z::ObjectManager::Make(nullptr)), manager(Z::QB::OperationManager::Make(nullptr)) {
    Answering* handler = Answering::Make(nullptr);
    objects->AddObject(handler);
    objects->AddObject(manager);
    handler->Release();
    manager->UpdateConfig(nullptr);  // every switch on
    manager->RegisterFilterHandler(Answering::kClassId, "*");
    manager->RegisterNotificationHandler(Answering::kClassId, "**");
    manager->RegisterProcessInterceptor(Answering::kClassId);
    manager->RegisterDLLInterceptorHandler(Answering::kClassId);
  }
  // At exit, so that the leak check finds everything given back.
  ~Hub() {
    Z::Callbacks::ClearNamedLists();
    objects->RemoveAll();
    objects->Release();
    manager->Release();
  }
  Z::ObjectManager* objects;
  Z::QB::OperationManager* manager;
};

Hub& TheHub() {
  static Hub hub;
  return hub;
}

// Bytes 24-35 and 40-47 of each of the first ten verdict items are the answer's.
std::vector<bool> AnswerBytes(const std::vector<uint8_t>& record) {
  std::vector<bool> mask(record.size(), false);
  const uint32_t offset = Z::QB::LoadField<uint32_t>(record.data() + offsetof(Z::QB::DriverRecord, Verdicts));
  if (offset == 0) return mask;
  const uint32_t count = Z::QB::LoadField<uint32_t>(record.data() + offset);
  for (uint32_t i = 0; i < count && i < 10; ++i) {
    const size_t item = offset + sizeof(Z::QB::RecordArray) + size_t{i} * sizeof(Z::QB::RecordVerdict);
    for (size_t b = 24; b < 36; ++b) mask[item + b] = true;
    for (size_t b = 40; b < 48; ++b) mask[item + b] = true;
  }
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t recordSize = 0;
  if (!Z::QB::CheckDriverRecord(data, size, &recordSize)) return 0;
  Hub& hub = TheHub();
  std::vector<uint8_t> record(data, data + recordSize);
  const std::vector<uint8_t> sent = record;
  const auto* view = reinterpret_cast<const Z::QB::DriverRecord*>(record.data());

  uint64_t flags = 0;
  Require(hub.manager->OnFilter(view, record.size(), true, 0, false, &flags) == 0);
  const std::vector<bool> answer = AnswerBytes(sent);
  for (size_t i = 0; i < record.size(); ++i) Require(answer[i] || record[i] == sent[i]);

  // Notifications and log operations read the record as the driver sent it.
  record = sent;
  Require(hub.manager->OnNotification(view, record.size(), 1) == 0);
  Require(hub.manager->OnLogOperation(view, record.size(), 1) == 0);
  return 0;
}
