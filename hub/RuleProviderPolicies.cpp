// The rule provider's part of a process apply: the walk's block built, compared with the one the
// driver holds for the process, and sent.
#include <cstring>
#include <string_view>

#include "cx/Logger.h"
#include "diagnostics/IDebugManager.h"
#include "hub/PortLibrary.h"
#include "hub/ProcessPoliciesWriter.h"
#include "hub/RuleProvider.h"
#include "process/IInternal.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"
#include "values/IProps.h"

namespace Z::QB {
namespace {

constexpr const char* kTag = RuleProvider::kTag;
// The last header field, the key at offset 36, ends at 40, where the block begins.
constexpr uint32_t kRequestHead = 40;
constexpr uint32_t kNoPortTable = 0x10001;

// Releases an interface obtained by QueryInterface when the scope ends, so early returns need no
// cleanup. A null part is allowed. Copying is deleted because two holders would release the same
// reference twice.
template <typename T>
struct Held {
  T* part;
  explicit Held(T* p) : part(p) {}
  ~Held() {
    if (part != nullptr) part->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// The copy goes through memcpy, so the target may be a plain byte buffer of any alignment.
template <typename T>
void Store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// The answer is zeroed first, so a field the driver leaves unwritten reads as 0. The narrowing of
// the size loses nothing for requests from MakePoliciesRequest, which refuses larger ones. A port
// table without the entry gives 1, which the caller treats like a refusal.
uint32_t Send(const PortLibrary* table, uint32_t command, uint8_t* request, uint64_t size, void* answer,
              uint32_t answerSize) {
  std::memset(answer, 0, answerSize);
  if (table->QuerySetDriverInfo == nullptr) return 1;
  return table->QuerySetDriverInfo(command, request, static_cast<uint32_t>(size), answer, answerSize);
}

}  // namespace

// A 100-byte block gives a 140-byte request with the block and a 40-byte one without it. In the
// short form the size field at 32 is 0 and only the key at 36 names the content. The request size
// is set before any check, so the caller can log it after a failure.
uint32_t RuleProvider::MakePoliciesRequest(uint32_t pid, uint64_t startTime, const void* block, uint64_t size,
                                           uint32_t key, bool include, uint8_t** request, uint64_t* requestSize) {
  *request = nullptr;
  *requestSize = kRequestHead + (include ? size : 0);
  if (*requestSize > UINT32_MAX) return 22;
  auto* buffer = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kGenHeap, *requestSize));
  if (buffer == nullptr) return 22;
  std::memset(buffer, 0, *requestSize);
  Store<uint32_t>(buffer + 16, pid);
  Store<uint64_t>(buffer + 24, startTime);
  Store<uint32_t>(buffer + 32, include ? static_cast<uint32_t>(size) : 0);
  Store<uint32_t>(buffer + 36, key);
  if (include && size != 0) std::memcpy(buffer + kRequestHead, block, size);
  *request = buffer;
  return 0;
}

uint32_t RuleProvider::SendProcessPolicies(uint32_t pid, uint64_t startTime, uint64_t count, const void* block,
                                           uint64_t size, uint32_t key, bool fromCache) {
  IQB* link = DriverLink();
  if (link == nullptr) return 18;
  const PortLibrary* table = link->GetPortTable();
  if (table == nullptr) return kNoPortTable;
  // Only the key goes out when both hold: the driver is new enough and the block came from the
  // cache. An older driver gets the whole block each time.
  const bool include = !IsNewDriver(GetDriverVersion()) || !fromCache;

  uint8_t* request = nullptr;
  uint64_t requestSize = 0;
  const auto make = [&](bool withBlock) {
    if (MakePoliciesRequest(pid, startTime, block, size, key, withBlock, &request, &requestSize) == 0) return true;
    CX_LOG(CX::Log::kError, kTag, "Failed to allocate process policies ({1} bytes)", requestSize);
    return false;
  };
  if (!make(include)) return 22;

  uint32_t result = 0;
  uint8_t answer[20];
  if (!include) {
    result = Send(table, kCommandSetBlockByKey, request, requestSize, answer, 20);
    uint32_t missing = 0;
    // The key command's answer is four bytes longer than the other's; those bytes, at offset 16,
    // say whether the driver lacks the block.
    std::memcpy(&missing, answer + 16, sizeof missing);
    if (result == 0 && missing == 1) {
      // A successful call that reports 1 here means the key was unknown, so the short request is
      // freed and a full one built and sent. Result then holds the second call's outcome.
      ZMem::Free(ZMem::kGenHeap, std::exchange(request, nullptr));
      if (!make(true)) return 22;
      result = Send(table, kCommandSetProcessBlock, request, requestSize, answer, 16);
    }
  } else {
    result = Send(table, kCommandSetProcessBlock, request, requestSize, answer, 16);
  }
  ZMem::Free(ZMem::kGenHeap, request);

  if (result != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to set process policies PID {1} ({2} bytes) with error {3}", pid,
           requestSize, result);
    return 23;
  }
  CX_LOG(CX::Log::kInformation, kTag, "UpdateProcessPolicies QuerySetDriverInfo PID : {1} NrConds : {2} cbSize : {3} Error : {4}",
         pid, count, size, 0);
  return 0;
}

// Asks the writer for the block, compares its key with the one kept on the process, and sends it
// only if needed. Once a block exists, every path runs to the end, where the cache reference or
// the block is given back.
void RuleProvider::ApplyProcessPolicies(IObject* process, const ProcessPolicies::Writer* writer) {
  Held<Props::IProps> props(Z::QueryInterface<Props::IProps>(process));
  if (props.part == nullptr) return;
  const uint32_t pid = props.part->GetUInt32("pid", nullptr, 0);
  static const Props::View kEmpty{0, ""};
  const Props::View* pathView = props.part->GetString("file.path", nullptr, &kEmpty);
  const std::string_view path = pathView != nullptr && pathView->data != nullptr
                                    ? std::string_view(pathView->Chars(), pathView->length)
                                    : std::string_view();
  CX_LOG(CX::Log::kInformation, kTag, "Applying rules for {1} : {2}", pid, path);

  uint32_t typeStatus = 0;
  const uint32_t fileType = props.part->GetUInt32("file.type", &typeStatus, 0);
  // Only a type that was read with status 0 and differs from 2 ends the apply; a process whose
  // type cannot be read goes on.
  if (typeStatus == 0 && fileType != 2) return;

  uint32_t key = 0;
  void* block = nullptr;
  uint64_t size = 0;
  bool fromCache = false;
  if (writer->Serialize(this, &key, &block, &size, &fromCache) != 0) {
    CX_LOG(CX::Log::kError, kTag, "Applying rules for {1} : {2} => FINISH ERROR", pid, path);
    return;
  }
  if (block == nullptr) return;

  Held<Process::IInternal> internal(Z::QueryInterface<Process::IInternal>(process));
  // Without the internal interface the old key counts as 0, so the block is sent on each apply.
  const uint32_t oldKey = internal.part != nullptr ? internal.part->GetValue() : 0;
  if (debug_ != nullptr) (void)debug_->OnProcessPolicies(process, oldKey, key, writer, block, size);
  CX_LOG(CX::Log::kInformation, kTag, "Applying rules for {1} pData {2} cbsize {3} nOldCRC32 {4} nNewCRC32 {5}", pid,
         reinterpret_cast<uintptr_t>(block), size, oldKey, key);

  // Two equal zero keys do not prove equal content, so a block of key 0 is sent every time.
  if (oldKey == key && key != 0) {
    CX_LOG(CX::Log::kInformation, kTag, "Applying rules for {1} : {2} => NO CHANGE", pid, path);
  } else {
    const uint64_t startTime = props.part->GetUInt64("start_time_ns", nullptr, 0);
    if (SendProcessPolicies(pid, startTime, writer->ConditionCount(), block, size, key, fromCache) == 0) {
      // The key is kept only after the driver accepted the block. After a failure the old one
      // stays, so the next apply sees a difference and tries again.
      if (internal.part != nullptr) internal.part->SetValue(key);
    } else {
      CX_LOG(CX::Log::kError, kTag, "Applying rules for {1} : {2} => UPDATE ERROR", pid, path);
    }
  }

  // A block of key 0 never entered the cache.
  if (key != 0) {
    (void)Release(key);
  } else {
    // The driver request held its own copy, so the block can go whether the send succeeded or not.
    Free(block);
  }
}

}  // namespace Z::QB
