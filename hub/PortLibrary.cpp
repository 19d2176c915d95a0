/*
 * Implements the function table that module_init hands out: it starts and stops the driver
 * connection and the two message services, and turns calls into requests on the control port. Init
 * and Uninit count starts per service in a ServiceState record, and a running scan or async
 * service holds one control use of its own. The entries that need the driver take a ControlUse
 * first, so the port and the ntdll addresses stay in place until the call returns. Requests are
 * built as a 16-byte header plus payload and go through SendRequest, which also translates the
 * result. Control must therefore be started before options, queries, handles or callbacks are
 * used.
 */
#include "hub/PortLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hub/AsyncService.h"
#include "hub/PortClientState.h"
#include "hub/ScanService.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/Security.h"
#include "platform/Threads.h"

namespace Z::QB {
namespace {

using Platform::HANDLE;

constexpr uint32_t kCommandScanObjectName = 4;
constexpr uint32_t kCommandSendFileHandle = 14;
constexpr uint32_t kCommandScanObjectHandle = 8194;
constexpr uint32_t kCommandSendData = 8220;
// 538 is the 18-byte head plus 520 bytes of name, room for 260 UTF-16 units.
constexpr uint32_t kFirstNameReply = 538;
constexpr uint32_t kNameHead = kRequestHeaderSize + 2;  // the answer header and the u16 length

// ---- state records ----

// Takes the record's lock once no transition runs on it; polls every 5 ms meanwhile.
void LockSettled(ServiceState& record) {
  // Returns with the lock held, so each path of the caller has to release it.
  Platform::AcquireSRWLockExclusive(&record.lock);
  // The lock is not held while a service starts or stops, so the top bit is what keeps a second
  // start or stop out. Letting go of the lock before the sleep is what allows the running
  // transition to end.
  while (record.state & 0x80000000u) {
    Platform::ReleaseSRWLockExclusive(&record.lock);
    Platform::Sleep(5);
    Platform::AcquireSRWLockExclusive(&record.lock);
  }
}

// Ends a transition: the state it lands in, unless someone else ended it meanwhile.
void EndTransition(ServiceState& record, uint32_t state) {
  // Serves the stops, which run their work without the lock and then land in idle.
  Platform::AcquireSRWLockExclusive(&record.lock);
  if (record.state == ServiceState::kTransition) record.state = state;
  Platform::ReleaseSRWLockExclusive(&record.lock);
}

// The work of the control start, between its transitions.
uint32_t StartControlSide() {
  PortClientState& shared = PortClientState::Instance();
  // With 1 processor c is 2, giving 8 normal workers and a limit of 6; with 4 processors c is 8,
  // giving 10 and 8; with 64 it is 128, and both values are held at 64.
  const uint32_t c = 2 * Platform::GetActiveProcessorCount(Platform::kAllProcessorGroups);
  shared.normalWorkers.store(std::clamp<uint32_t>(c + 2, 8, 64), std::memory_order_relaxed);
  shared.asyncLimit.store(c <= 2 ? 6 : std::min<uint32_t>(c, 64), std::memory_order_relaxed);

  Platform::HMODULE ntdll = Platform::GetModuleHandleW(u"ntdll.dll");
  auto ntOpenFile = reinterpret_cast<Platform::NtOpenFileFn>(ntdll ? Platform::GetProcAddress(ntdll, "NtOpenFile")
                                                                    : nullptr);
  auto ntClose = reinterpret_cast<Platform::NtCloseFn>(ntdll ? Platform::GetProcAddress(ntdll, "NtClose") : nullptr);
  if (ntOpenFile == nullptr || ntClose == nullptr) {
    // A missing address ends the start only when an error number is set. Otherwise the null is
    // stored, and the users of these addresses test for it before calling.
    if (const uint32_t error = Platform::GetLastError()) return error;
  }
  shared.ntOpenFile.store(ntOpenFile, std::memory_order_release);
  shared.ntClose.store(ntClose, std::memory_order_release);

  // Loading a minifilter needs SeLoadDriverPrivilege, which a token normally holds disabled, so it
  // is enabled before FilterLoad runs.
  HANDLE token = nullptr;
  if (!Platform::OpenProcessToken(Platform::GetCurrentProcess(),
                                  Platform::kTokenAdjustPrivileges | Platform::kTokenQuery, &token)) {
    return Platform::GetLastError();
  }
  Platform::TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = Platform::kSePrivilegeEnabled;
  uint32_t error = 0;
  if (!Platform::LookupPrivilegeValueW(nullptr, u"SeLoadDriverPrivilege", &privileges.Privileges[0].Luid) ||
      !Platform::AdjustTokenPrivileges(token, false, &privileges, sizeof privileges, nullptr, nullptr)) {
    // Read before the token is closed, since CloseHandle may change the thread's last error.
    error = Platform::GetLastError();
  }
  Platform::CloseHandle(token);
  if (error != 0) return error;

  const Platform::HRESULT loaded = Platform::FilterLoad(u"sxflt");
  // A driver that is already running counts as loaded, so a later start in the same or another
  // process gets past this step.
  if (loaded != 0 && loaded != Platform::kHResultServiceAlreadyRunning) return static_cast<uint32_t>(loaded);

  HANDLE port = nullptr;
  const Platform::HRESULT connected =
      Platform::FilterConnectCommunicationPort(u"\\SXScanControlPort", 0, nullptr, 0, nullptr, &port);
  if (connected != 0) return TranslateResult(connected);
  // Stored as the last step, so a start that failed earlier leaves the port null and
  // StopControlSide has no handle to close.
  shared.controlPort.store(port, std::memory_order_release);
  return 0;
}

// Steps 1 to 4 of every start: count the caller, and start the service when it was idle. A
// failed start takes its count back, so the count is the starts still in force.
template <typename Work>
uint32_t StartCounted(ServiceState& record, Work work) {
  // Callers that arrive during a transition wait here and are not yet counted. If that start
  // fails, the next of them finds the record idle and tries the start itself.
  LockSettled(record);
  ++record.users;
  // After LockSettled the state is idle or started, so this branch means the service already runs
  // and the count is all that changes.
  if (record.state != ServiceState::kIdle) {
    Platform::ReleaseSRWLockExclusive(&record.lock);
    return 0;
  }
  record.state = ServiceState::kTransition;
  // The work runs without the lock because it can be slow and itself takes the lock of the control
  // record. The transition state set above keeps other starts and stops waiting.
  Platform::ReleaseSRWLockExclusive(&record.lock);
  const uint32_t error = work();
  Platform::AcquireSRWLockExclusive(&record.lock);
  if (error != 0) --record.users;
  if (record.state == ServiceState::kTransition) record.state = error == 0 ? ServiceState::kStarted : ServiceState::kIdle;
  Platform::ReleaseSRWLockExclusive(&record.lock);
  return error;
}

// The last use of a started service runs `work`, its stop.
template <typename Work>
void StopCounted(ServiceState& record, Work work) {
  LockSettled(record);
  // The order of the tests matters: the count drops only when the service is started and the count
  // is above 0, so a surplus Uninit cannot wrap it. With 2 users the first call leaves 1 and
  // returns; the second reaches 0 and goes on to the stop.
  if (record.state == ServiceState::kIdle || record.users == 0 || --record.users != 0) {
    Platform::ReleaseSRWLockExclusive(&record.lock);
    return;
  }
  record.state = ServiceState::kTransition;
  Platform::ReleaseSRWLockExclusive(&record.lock);
  work();
  EndTransition(record, ServiceState::kIdle);
}

// Declared ahead because StartService calls both for the control side, while InitService itself
// goes through StartService.
uint32_t InitService(uint32_t kind);
void UninitService(uint32_t kind);

uint32_t StartControl() {
  const uint32_t error = StartControlSide();
  // A start can fail with the ntdll addresses already stored; the stop clears whatever was
  // reached, so the next attempt begins from the same state as the first.
  if (error != 0) StopControlSide();
  return error;
}

// A message service holds one control use for as long as it runs.
template <typename Start>
uint32_t StartService(Start start) {
  // The control side must be up before the service starts, and a failed start gives this use back.
  // Otherwise the control count would never return to 0.
  if (const uint32_t error = InitService(kServiceControl)) return error;
  const uint32_t error = start();
  if (error != 0) UninitService(kServiceControl);
  return error;
}

// The outer StartCounted counts starts of the service itself; only its first start reaches
// StartService and takes a control use. Three Init calls for the scan service thus add one control
// user, not three.
uint32_t InitService(uint32_t kind) {
  PortClientState& shared = PortClientState::Instance();
  switch (kind) {
    case kServiceControl: return StartCounted(shared.control, StartControl);
    case kServiceScan:
      return StartCounted(shared.scan, [] { return StartService([] { return ScanService::Instance().Start(); }); });
    case kServiceAsync:
      return StartCounted(shared.async, [] { return StartService([] { return AsyncService::Instance().Start(); }); });
    default: return kPortErrorUnknownKind;
  }
}

void UninitService(uint32_t kind) {
  PortClientState& shared = PortClientState::Instance();
  switch (kind) {
    case kServiceControl: StopCounted(shared.control, StopControlSide); return;
    case kServiceScan:
      StopCounted(shared.scan, [] {
        // The service stops before its control use is given up, so the control port is still open
        // during the stop. The reverse order could close the port first when this is the last use.
        ScanService::Instance().Stop();
        UninitService(kServiceControl);
      });
      return;
    case kServiceAsync:
      StopCounted(shared.async, [] {
        AsyncService::Instance().Stop();
        UninitService(kServiceControl);
      });
      return;
    default: return;
  }
}

// ---- the entries ----

void* Alloc(uint32_t size) { return std::malloc(size); }

// Blocks from Alloc and names from QueryScanObjectName come from the same C runtime heap, so both
// are released here.
uint32_t Free(void* block) {
  if (block == nullptr) return kPortErrorInvalidParameter;
  std::free(block);
  return 0;
}

uint32_t Init(uint32_t kind) { return InitService(kind); }

void Uninit(uint32_t kind) { UninitService(kind); }

// The number is answered locally when it lies in the local range and otherwise sent as the command
// of a header-only request. The driver's value is read from reply bytes 16 to 23. A failed request
// sets the value to 0; the earlier error returns leave it untouched.
uint32_t GetOption(uint32_t number, uint64_t* value) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (value == nullptr) return kPortErrorInvalidParameter;
  if (IsLocalNumber(number)) {
    if (number == kLocalNormalWorkers) {
      *value = PortClientState::Instance().normalWorkers.load(std::memory_order_relaxed);
      return 0;
    }
    if (number == kLocalLowWorkers) {
      *value = 2;
      return 0;
    }
    return kPortErrorInvalidParameter;
  }
  RequestHeader request;
  FillRequestHeader(&request, sizeof request, number);
  // Zero-filled, so a reply that succeeds but comes back short gives zero for the bytes that did
  // not arrive.
  uint8_t reply[kRequestHeaderSize + 8] = {};
  uint32_t returned = 0;
  const uint32_t error = SendRequest(&request, sizeof request, reply, sizeof reply, &returned);
  if (error != 0) {
    *value = 0;
    return error;
  }
  std::memcpy(value, reply + kRequestHeaderSize, 8);
  return 0;
}

// Sends a 24-byte request, the header followed by the 8-byte value, and returns the driver's
// result. Of the local numbers only the disconnect can be set; it acts on the scan service and
// sends nothing.
uint32_t SetOption(uint32_t number, uint64_t value) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (IsLocalNumber(number)) {
    if (number != kLocalDisconnect) return kPortErrorInvalidIndex;
    ScanService::Instance().DisconnectNow();
    return 0;
  }
  uint8_t request[kRequestHeaderSize + 8];
  FillRequestHeader(request, sizeof request, number);
  std::memcpy(request + kRequestHeaderSize, &value, 8);
  uint8_t reply[kRequestHeaderSize] = {};
  uint32_t returned = 0;
  return SendRequest(request, sizeof request, reply, sizeof reply, &returned);
}

uint32_t SendData(uint32_t command, const void* data, uint32_t size) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (IsLocalNumber(command)) return kPortErrorInvalidIndex;
  if (command != kCommandSendData) return 0;
  if (data == nullptr && size != 0) return kPortErrorInvalidParameter;
  // The request is the 16-byte header, a 4-byte size and the data, so 10 data bytes make 30.
  // Adding in 64 bits keeps a size above 4294967275 from wrapping to a tiny allocation; the next
  // line refuses it.
  const uint64_t total = uint64_t{size} + 20;
  if (total > UINT32_MAX) return kPortErrorInvalidParameter;
  auto* request = static_cast<uint8_t*>(std::malloc(total));
  if (request == nullptr) return kPortErrorNoMemory;
  FillRequestHeader(request, static_cast<uint32_t>(total), command);
  std::memcpy(request + kRequestHeaderSize, &size, 4);
  if (size != 0) std::memcpy(request + 20, data, size);
  uint8_t reply[kRequestHeaderSize] = {};
  uint32_t returned = 0;
  const uint32_t error = SendRequest(request, static_cast<uint32_t>(total), reply, sizeof reply, &returned);
  std::free(request);
  return error;
}

// Local 24579 of both query entries: the request header's tag and version.
uint32_t RequestHeaderWords(void* out, uint32_t outSize) {
  if (out == nullptr) return kPortErrorInvalidParameter;
  // The size must be exactly 8, the two 32-bit words, and not merely large enough.
  if (outSize != 8) return kPortErrorBadSize;
  const uint32_t words[2] = {kRequestTag, kRequestVersion};
  std::memcpy(out, words, sizeof words);
  return 0;
}

uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (command == kLocalRequestHeader) return RequestHeaderWords(out, outSize);
  if (IsLocalNumber(command)) return kPortErrorInvalidIndex;
  if (in == nullptr && inSize != 0) return kPortErrorInvalidParameter;
  const uint64_t requestSize = uint64_t{kRequestHeaderSize} + inSize;
  const uint64_t replySize = uint64_t{outSize} + kRequestHeaderSize;
  if (requestSize > UINT32_MAX || replySize > UINT32_MAX) return kPortErrorInvalidParameter;
  // One block holds the request and, right behind it, the reply. With 8 bytes in and 64 out the
  // request takes 24 bytes and the reply 80, 104 in all, and a single free releases both.
  auto* block = static_cast<uint8_t*>(std::calloc(1, requestSize + replySize));
  if (block == nullptr) return kPortErrorNoMemory;
  FillRequestHeader(block, static_cast<uint32_t>(requestSize), command);
  if (inSize != 0) std::memcpy(block + kRequestHeaderSize, in, inSize);
  uint8_t* reply = block + requestSize;
  uint32_t returned = 0;
  const uint32_t error =
      SendRequest(block, static_cast<uint32_t>(requestSize), reply, static_cast<uint32_t>(replySize), &returned);
  // A returned count above 16 keeps the subtraction from wrapping, and one within the reply size
  // keeps the copy inside both the block and the caller's buffer. With 48 bytes returned, 32 are
  // copied. The caller does not learn that count.
  if ((error == 0 || error == kPortErrorMoreData) && out != nullptr && returned > kRequestHeaderSize &&
      returned <= replySize) {
    std::memcpy(out, reply + kRequestHeaderSize, returned - kRequestHeaderSize);
  }
  std::free(block);
  return error;
}

// The worker's slot for the flag, or null when it has none.
ScanObjectAnswer* SlotOf(uint32_t worker, uint8_t lowPriority) {
  return ScanService::Instance().Slot(worker, lowPriority != 0);
}

uint32_t GetScanObjectHandle(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority, uint8_t* answer) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (objectId == nullptr || answer == nullptr) return kPortErrorInvalidAccess;
  ScanObjectAnswer* slot = SlotOf(worker, lowPriority);
  // A nonzero second word marks a kept answer. It is found by worker and priority alone; the
  // object id is not compared, so the slot has to belong to the message the worker is handling
  // now.
  if (slot != nullptr && slot->Words[1] != 0) {
    std::memcpy(answer, slot, kScanObjectAnswerSize);
    return 0;
  }
  uint8_t request[kRequestHeaderSize + kScanObjectIdSize];
  FillRequestHeader(request, sizeof request, kCommandScanObjectHandle);
  std::memcpy(request + kRequestHeaderSize, objectId, kScanObjectIdSize);
  uint8_t reply[kRequestHeaderSize + kScanObjectAnswerSize] = {};
  uint32_t returned = 0;
  const uint32_t error = SendRequest(request, sizeof request, reply, sizeof reply, &returned);
  if (error != 0) return error;
  std::memcpy(answer, reply + kRequestHeaderSize, kScanObjectAnswerSize);
  // An answer without a handle is stored too, but its second word is 0, so the next call asks the
  // driver again. Without a slot nothing is kept and each call sends a request.
  if (slot != nullptr) std::memcpy(slot, answer, kScanObjectAnswerSize);
  return 0;
}

uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const uint8_t* answer) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (answer == nullptr) return kPortErrorInvalidAccess;
  ScanObjectAnswer* slot = SlotOf(worker, lowPriority);
  if (slot == nullptr) return kPortErrorNotFound;
  uint64_t handle = 0;
  std::memcpy(&handle, answer + 8, 8);
  // The handle in bytes 8 to 15 of the caller's answer must be the one the slot holds, so a stale
  // or foreign answer closes nothing. Clearing the slot afterwards makes a second release of the
  // same answer end here with error 6.
  if (slot->Words[1] == 0 || slot->Words[1] != handle) return kPortErrorInvalidHandle;
  if (auto close = PortClientState::Instance().ntClose.load(std::memory_order_acquire)) {
    close(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot->Words[1])));
  }
  *slot = ScanObjectAnswer{};
  return 0;
}

// The name's length must lie inside both what the driver returned and the buffer; a driver
// that claims more hands out no name.
uint32_t CopyName(const uint8_t* reply, uint32_t replySize, uint32_t returned, char16_t** name) {
  // This also proves that the 2-byte length arrived, and it keeps the subtraction below from going
  // under 0.
  if (returned < kNameHead || returned > replySize) return kPortErrorInvalidData;
  uint16_t length = 0;
  std::memcpy(&length, reply + kRequestHeaderSize, 2);
  if (length > returned - kNameHead) return kPortErrorInvalidData;
  // The length counts bytes. With 38 bytes returned, up to 20 can be name; a length of 20
  // allocates 22, and the two zeroed bytes at the end are the terminator.
  auto* copy = static_cast<char16_t*>(std::calloc(1, uint32_t{length} + 2));
  if (copy == nullptr) return kPortErrorNoMemory;
  std::memcpy(copy, reply + kNameHead, length);
  *name = copy;
  return 0;
}

// Tries a fixed buffer on the stack first, and asks a second time with a heap buffer only when the
// driver reports that the name did not fit. The name is written only on success, so the caller
// must not free it after an error.
uint32_t QueryScanObjectName(const uint64_t* objectId, char16_t** name) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (objectId == nullptr || name == nullptr) return kPortErrorInvalidParameter;
  uint8_t request[kRequestHeaderSize + kScanObjectIdSize + 8] = {};
  FillRequestHeader(request, sizeof request, kCommandScanObjectName);
  std::memcpy(request + kRequestHeaderSize, objectId, kScanObjectIdSize);
  uint8_t first[kFirstNameReply] = {};
  uint32_t returned = 0;
  uint32_t error = SendRequest(request, sizeof request, first, sizeof first, &returned);
  if (error == 0) return CopyName(first, sizeof first, returned, name);
  if (error != kPortErrorMoreData) return error;
  // Even a reply that did not fit must have brought the head, since the length read from it sizes
  // the second buffer. A length of 700 gives 718 bytes.
  if (returned < kNameHead) return kPortErrorInvalidData;
  uint16_t length = 0;
  std::memcpy(&length, first + kRequestHeaderSize, 2);
  const uint32_t size = uint32_t{length} + kNameHead;
  auto* second = static_cast<uint8_t*>(std::calloc(1, size));
  if (second == nullptr) return kPortErrorNoMemory;
  error = SendRequest(request, sizeof request, second, size, &returned);
  // The second reply is checked against its own length, not the first one, as the name may have
  // changed between the two requests. If it no longer fits, error 234 goes to the caller and there
  // is no third try.
  if (error == 0) error = CopyName(second, size, returned, name);
  std::free(second);
  return error;
}

// The open's own status decides the result of an NT path that does not open: nothing is sent.
uint32_t OpenForHandle(const char16_t* path, uint8_t ntPath, HANDLE* file) {
  if (!ntPath) {
    *file = Platform::CreateFileW(path, Platform::kSynchronize,
                                  Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete,
                                  nullptr, Platform::kOpenExisting, Platform::kFileAttributeNormal, nullptr);
    // GetLastError is read only on failure; after a successful open its value says nothing about
    // this call.
    return *file == Platform::kInvalidHandleValue ? Platform::GetLastError() : 0;
  }
  auto open = PortClientState::Instance().ntOpenFile.load(std::memory_order_acquire);
  if (open == nullptr) return kPortErrorNotReady;
  Platform::UNICODE_STRING name{};
  size_t length = 0;
  while (path[length] != 0) ++length;
  // UNICODE_STRING holds its sizes as 16-bit byte counts, and MaximumLength includes the
  // terminator. 32766 characters give 65532 and 65534, which fit; one more character is refused.
  if (length * 2 > 0xFFFC) return kPortErrorInvalidParameter;
  name.Length = static_cast<uint16_t>(length * 2);
  name.MaximumLength = static_cast<uint16_t>(length * 2 + 2);
  name.Buffer = const_cast<char16_t*>(path);
  Platform::OBJECT_ATTRIBUTES attributes{sizeof(Platform::OBJECT_ATTRIBUTES), nullptr, &name,
                                         Platform::kObjCaseInsensitive, nullptr, nullptr};
  Platform::IO_STATUS_BLOCK status{};
  // Synchronous I/O in NtOpenFile requires SYNCHRONIZE access, the one right requested here. Full
  // sharing lets the open coexist with other users of the file.
  const Platform::NTSTATUS opened =
      open(file, Platform::kSynchronize, &attributes, &status,
           Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete,
           Platform::kFileSynchronousIoNonalert | Platform::kFileNonDirectoryFile);
  if (Platform::NtSuccess(opened)) return 0;
  const uint32_t error = Platform::RtlNtStatusToDosError(opened);
  // A failed open must not come back as 0, because the caller would then send a handle that was
  // never opened. A status without a Win32 counterpart therefore becomes file not found.
  return error == 0 || error == Platform::kErrorMrMidNotFound ? Platform::kErrorFileNotFound : error;
}

// Opens the file, passes its handle value to the driver and closes it again. The payload is 24
// bytes: the handle in the first 8, the value in the next 4, and zeros in the rest.
uint32_t SendFileHandle(const char16_t* path, uint8_t ntPath, uint32_t value) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (path == nullptr) return kPortErrorInvalidParameter;
  HANDLE file = nullptr;
  if (const uint32_t error = OpenForHandle(path, ntPath, &file)) return error;
  uint8_t request[kRequestHeaderSize + 24] = {};
  FillRequestHeader(request, sizeof request, kCommandSendFileHandle);
  const uint64_t handle = reinterpret_cast<uintptr_t>(file);
  std::memcpy(request + kRequestHeaderSize, &handle, 8);
  std::memcpy(request + kRequestHeaderSize + 8, &value, 4);
  uint8_t reply[kRequestHeaderSize] = {};
  uint32_t returned = 0;
  const uint32_t error = SendRequest(request, sizeof request, reply, sizeof reply, &returned);
  // The handle stays open until the request has returned, so it is valid while the driver handles
  // the message. It is closed on success and failure alike, through the counterpart of the call
  // that opened it.
  if (ntPath) {
    if (auto close = PortClientState::Instance().ntClose.load(std::memory_order_acquire)) close(file);
  } else {
    Platform::CloseHandle(file);
  }
  return error;
}

uint32_t GetDosName(const char16_t* volumeName, char16_t* out, uint32_t outLength) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  // The request does not use the control port, yet the entry still needs the control side started.
  // A buffer that is too small gives HRESULT 0x8007007A, which comes back as 122.
  return TranslateResult(Platform::FilterGetDosName(volumeName, out, outLength));
}

uint32_t SetCallback(uint32_t kind, PortCallback function, void* context) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  if (kind < kCallbackScanObject || kind > kCallbackLogOperation) return kPortErrorInvalidParameter;
  CallbackSlot& slot = PortClientState::Instance().Callback(kind);
  // A registered function is not replaced; the caller has to remove it first.
  if (slot.function.load(std::memory_order_acquire) != nullptr) return kPortErrorAlreadyExists;
  // The context is stored before the function, so a reader that loads the new function with
  // acquire order also finds its context.
  slot.context.exchange(context, std::memory_order_acq_rel);
  slot.function.exchange(function, std::memory_order_acq_rel);
  return 0;
}

void RemoveCallback(uint32_t kind) {
  ControlUse use;
  if (!use.Ready()) return;
  if (kind < kCallbackScanObject || kind > kCallbackLogOperation) return;
  // Only the function is cleared; the context value stays until it is next written. Nothing here
  // waits for a callback that is already running, so the return alone does not mean its context is
  // out of use.
  PortClientState::Instance().Callback(kind).function.exchange(nullptr, std::memory_order_acq_rel);
}

uint32_t QuerySetDriverInfo(uint32_t command, void* buffer, uint32_t size, void* out, uint32_t outSize) {
  ControlUse use;
  if (!use.Ready()) return kPortErrorNotReady;
  // Answered before the buffer is looked at, so this number works with a null buffer.
  if (command == kLocalRequestHeader) return RequestHeaderWords(out, outSize);
  if (IsLocalNumber(command)) return 0;
  if (buffer == nullptr || size < kRequestHeaderSize) return kPortErrorInvalidParameter;
  FillRequestHeader(buffer, size, command);
  uint32_t returned = 0;
  // The driver's reply goes straight to the caller's memory, including any header it starts with,
  // whereas QueryDriverInfo strips the first 16 bytes. The returned count is dropped.
  return SendRequest(buffer, size, out, outSize, &returned);
}

// The entries are matched to the fields of PortLibrary by position, so the two orders must change
// together. Uninit and RemoveCallback have the same type, and swapping them would still compile.
const PortLibrary kTable = {
    112,
    1,
    Alloc,
    Free,
    Init,
    Uninit,
    GetOption,
    SetOption,
    SendData,
    QueryDriverInfo,
    GetScanObjectHandle,
    ReleaseScanObjectHandle,
    QueryScanObjectName,
    SendFileHandle,
    GetDosName,
    SetCallback,
    RemoveCallback,
    QuerySetDriverInfo,
};

}  // namespace

// Needs no earlier start and begins none. The table is constant and shared by all callers, so it
// is not to be freed.
uint32_t module_init(const PortLibrary** table) {
  if (table == nullptr) return kPortErrorInvalidParameter;
  *table = &kTable;
  return 0;
}

// ---- shared state and helpers ----

PortClientState& PortClientState::Instance() {
  static PortClientState* state = new PortClientState();  // threads of the services may outlive statics
  return *state;
}

ControlUse::ControlUse() {
  ServiceState& control = PortClientState::Instance().control;
  Platform::AcquireSRWLockExclusive(&control.lock);
  // Without its top bit the transition state is 1, below started, so a call made during a start or
  // stop is turned away at once with error 21 instead of waiting.
  if ((control.state & 0x7FFFFFFFu) >= ServiceState::kStarted) {
    ++control.users;
    ready_ = true;
  }
  Platform::ReleaseSRWLockExclusive(&control.lock);
}

ControlUse::~ControlUse() {
  if (!ready_) return;
  ServiceState& control = PortClientState::Instance().control;
  Platform::AcquireSRWLockExclusive(&control.lock);
  // An Uninit made while a request runs takes the count from 2 to 1 and leaves the port open; the
  // request's own end then takes it to 0 and does the stop here. The port is thus not closed under
  // a running request.
  const bool last = --control.users == 0 && control.state == ServiceState::kStarted;
  if (last) control.state = ServiceState::kTransition;
  Platform::ReleaseSRWLockExclusive(&control.lock);
  if (!last) return;
  StopControlSide();
  EndTransition(control, ServiceState::kIdle);
}

void FillRequestHeader(void* request, uint32_t size, uint32_t command) {
  // Copied as bytes because several callers build the request in a plain byte array, which need
  // not be aligned for 32-bit words. The memory must hold at least 16 bytes, while the size
  // written is that of the whole request.
  const RequestHeader header{kRequestTag, kRequestVersion, size, command};
  std::memcpy(request, &header, sizeof header);
}

uint32_t SendRequest(const void* request, uint32_t size, void* reply, uint32_t replySize, uint32_t* returned) {
  *returned = 0;
  // The port is read without counting a use, so the caller must hold a ControlUse until this
  // returns.
  const HANDLE port = PortClientState::Instance().controlPort.load(std::memory_order_acquire);
  return TranslateResult(Platform::FilterSendMessage(port, request, size, reply, replySize, returned));
}

// Goes through SetOption, which takes its own control use; when the control side is not started,
// nothing is sent.
void SendServiceOption(uint32_t number, uint64_t value) { SetOption(number, value); }

void StopControlSide() {
  PortClientState& shared = PortClientState::Instance();
  // The exchange takes the handle out in one step, so it is closed once even if this runs again.
  // Callers come here inside a transition, when no counted request is left that could still be
  // using the port.
  if (HANDLE port = shared.controlPort.exchange(nullptr, std::memory_order_acq_rel)) Platform::CloseHandle(port);
  shared.ntOpenFile.store(nullptr, std::memory_order_release);
  shared.ntClose.store(nullptr, std::memory_order_release);
}

}  // namespace Z::QB
