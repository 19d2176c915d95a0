#pragma once
// The driver port client: the library of plain functions through which the kit talks to its
// minifilter. It loads the driver, connects to the control port, runs the two message services
// (the five scan ports on completion ports with worker threads, the asynchronous port on a
// private thread pool), sends requests and commands, and holds the three callbacks through which
// driver messages reach the kit. Its state is process-wide; it never logs; every entry answers
// a Windows error number (0 for success). The driver plug-in takes the table from module_init.
//
//   const Z::QB::PortLibrary* ports = nullptr;
//   Z::QB::module_init(&ports);
//   ports->Init(Z::QB::kServiceControl);                  // load the driver, connect the control port
//   ports->Init(Z::QB::kServiceScan);                     // the five scan ports and their workers
//   ports->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&OnScan), context);
//   ...
//   ports->RemoveCallback(Z::QB::kCallbackScanObject);
//   ports->Uninit(Z::QB::kServiceScan);
//   ports->Uninit(Z::QB::kServiceControl);
#include <cstdint>

namespace Z::QB {

struct DriverRecord;

// Service kinds of Init and Uninit.
enum : uint32_t { kServiceControl = 0, kServiceScan = 102, kServiceAsync = 103 };
// Callback kinds of SetCallback and RemoveCallback.
enum : uint32_t {
  kCallbackScanObject = 1,         // QBFLT_CBK_SCAN_OBJECT
  kCallbackNotification = 2,       // QBFLT_CBK_NOTIF_OPERATION
  kCallbackLogOperation = 3,       // QBFLT_CBK_NOTIF_LOG_OPERATION
};
// Numbers that never leave the library.
enum : uint32_t {
  kLocalFirst = 24576,
  kLocalNormalWorkers = 24577,     // GetOption: W
  kLocalLowWorkers = 24578,        // GetOption: 2
  kLocalRequestHeader = 24579,     // QueryDriverInfo, QuerySetDriverInfo: the header's tag and version
  kLocalDisconnect = 24580,        // SetOption: disconnect the scan ports at once
  kLocalLast = 32768,
};
// The 16-byte header of every request on the control port.
inline constexpr uint32_t kRequestTag = 208;
inline constexpr uint32_t kRequestVersion = 1;
inline constexpr uint32_t kRequestHeaderSize = 16;

struct RequestHeader {
  uint32_t Tag;
  uint32_t Version;
  uint32_t Size;     // the whole request, header included
  uint32_t Command;  // or option number
};
static_assert(sizeof(RequestHeader) == kRequestHeaderSize);

// A scan object is named by the driver's 16-byte id (two u64 words); the driver's 32-byte
// answer to the handle request carries a handle in the kit's process in its second word (0:
// none). The entries take both as bytes; this is the answer read as words.
inline constexpr uint32_t kScanObjectIdSize = 16;
inline constexpr uint32_t kScanObjectAnswerSize = 32;
struct ScanObjectAnswer {
  uint64_t Words[4];
};
static_assert(sizeof(ScanObjectAnswer) == kScanObjectAnswerSize);

// What a callback is told of one message. Size is the description's own size for scan messages
// and 0 for asynchronous ones; Worker and LowPriority tell the scan worker (its index, 1 for
// the low-priority file port's kind); Context is the scan callback's registered context. The
// record is unchecked: RecordSize is its own size, or what arrived of it when it claims more,
// and the callee checks the record against it before reading further.
struct PortMessageInfo {
  uint64_t Size;
  DriverRecord* Record;  // inside the message buffer; verdict items may be written in place
  uint32_t RecordSize;
  uint32_t Worker;
  uint32_t LowPriority;
  void* Context;
  uint64_t Reserved[4];
};

// What the scan callback leaves for the answer: the result word and the bytes that follow it.
struct PortReplyInfo {
  uint32_t Size;
  uint64_t Result;
  const void* Data;
  uint32_t DataSize;
  uint64_t Reserved[4];
};

using ScanObjectCallback = void (*)(const PortMessageInfo* message, PortReplyInfo* reply);
using NotificationCallback = void (*)(const PortMessageInfo* message, uint32_t slot, void* context);
// The type SetCallback stores; each kind's function is one of the two above.
using PortCallback = void (*)();

inline PortCallback AsPortCallback(ScanObjectCallback function) { return reinterpret_cast<PortCallback>(function); }
inline PortCallback AsPortCallback(NotificationCallback function) {
  return reinterpret_cast<PortCallback>(function);
}

// The function table. The two leading words are 112 and 1; nobody reads them.
struct PortLibrary {
  uint32_t Tag;
  uint32_t Version;
  // A block from the C runtime heap; null on failure.
  void* (*Alloc)(uint32_t size);
  // 87 for null.
  uint32_t (*Free)(void* block);
  // Starts the service of that kind (counted: every Init needs its Uninit); 1616 for another kind.
  uint32_t (*Init)(uint32_t kind);
  // Ends one use of the service; the last use stops it. Other kinds are ignored.
  void (*Uninit)(uint32_t kind);
  uint32_t (*GetOption)(uint32_t number, uint64_t* value);
  uint32_t (*SetOption)(uint32_t number, uint64_t value);
  // Only command 8220 is sent; other commands answer 0 without sending.
  uint32_t (*SendData)(uint32_t command, const void* data, uint32_t size);
  // The driver's answer after its header goes to `out`; 234 when it did not fit (what came is
  // copied, so the caller can read the driver's size hint).
  uint32_t (*QueryDriverInfo)(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize);
  // Kept for the worker's message: repeated calls for one message ask the driver once.
  uint32_t (*GetScanObjectHandle)(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority, uint8_t* answer);
  uint32_t (*ReleaseScanObjectHandle)(uint32_t worker, uint8_t lowPriority, const uint8_t* answer);
  // A NUL-terminated name for the caller to Free.
  uint32_t (*QueryScanObjectName)(const uint64_t* objectId, char16_t** name);
  uint32_t (*SendFileHandle)(const char16_t* path, uint8_t ntPath, uint32_t value);
  uint32_t (*GetDosName)(const char16_t* volumeName, char16_t* out, uint32_t outLength);
  uint32_t (*SetCallback)(uint32_t kind, PortCallback function, void* context);
  void (*RemoveCallback)(uint32_t kind);
  // `buffer` holds the whole request; the library writes its first 16 bytes, the header.
  uint32_t (*QuerySetDriverInfo)(uint32_t command, void* buffer, uint32_t size, void* out, uint32_t outSize);
};

// The library's module entry: the table, or 87 for a null place.
uint32_t module_init(const PortLibrary** table);

}  // namespace Z::QB
