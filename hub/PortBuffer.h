#pragma once
// The pieces both message services share: the 128 KiB buffer of one pending read, the record
// of one port, the check of an arrived message and the answer to it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hub/PortLibrary.h"
#include "platform/FilterManager.h"
#include "platform/IoCompletion.h"

namespace Z::QB {

inline constexpr uint32_t kPortBufferSize = 131072;
inline constexpr uint32_t kMessageAreaSize = 131032;
inline constexpr uint32_t kMessageHeaderSize = 16;
inline constexpr uint32_t kAnswerHeadSize = 40;

// One block per pending read. The overlapped record comes first, so that a completion's record
// leads back to its buffer; its event is a manual-reset event of the buffer's own.
struct PortBuffer {
  Platform::OVERLAPPED overlapped;
  std::atomic<uint32_t> pending;  // 1 while a read is outstanding on the buffer
  uint32_t padding;
  alignas(8) uint8_t area[kMessageAreaSize];

  // A zero-filled buffer with its event; null when either cannot be had.
  static PortBuffer* Create();
  // Waits for a read still outstanding, then frees the buffer and closes its event.
  static void Destroy(PortBuffer* buffer);
};
static_assert(sizeof(PortBuffer) == kPortBufferSize);
static_assert(offsetof(PortBuffer, area) == kPortBufferSize - kMessageAreaSize);

struct PortRecord {
  std::atomic<Platform::HANDLE> handle{nullptr};  // null while closed
  PortBuffer** buffers = nullptr;
  uint32_t count = 0;
  std::atomic<uint8_t> closing{0};

  bool Open() const { return handle.load(std::memory_order_acquire) != nullptr; }
  bool Closing() const { return closing.load(std::memory_order_acquire) != 0; }
  // The buffers for `count` reads; false (and none kept) when one cannot be had.
  bool AllocateBuffers(uint32_t count);
  void FreeBuffers();
  // Sets the closing flag, cancels every read, closes the handle and forgets it.
  void Close();
};

// One arrived message: the bytes the read transferred into the buffer's area.
class ArrivedMessage {
 public:
  ArrivedMessage(PortBuffer& buffer, uint32_t transferred)
      : buffer_(buffer), transferred_(transferred < kMessageAreaSize ? transferred : kMessageAreaSize) {}

  // Long enough to hold the header and record bytes 8 to 15; shorter ones are ignored as a
  // kind the library does not know.
  bool HasKind() const { return transferred_ >= kMessageHeaderSize + 16; }
  uint32_t Kind() const;
  uint64_t MessageId() const;
  DriverRecord* Record() const { return reinterpret_cast<DriverRecord*>(buffer_.area + kMessageHeaderSize); }
  // The size handed up with the record: its own size (record bytes 8-11), or the bytes that
  // arrived of it when it claims more. The callee checks the record against that size, so a
  // record that claims more than arrived fails there and is never read past what arrived.
  uint32_t RecordSize() const;

 private:
  PortBuffer& buffer_;
  uint32_t transferred_;
};

// Posts a read on the buffer: 0 while it pends, else its error (21 on a closed port). The
// pending flag is left set only while the read pends.
uint32_t PostRead(PortRecord& port, PortBuffer& buffer);
// Answers the message with the result and the data after the 40-byte head; an answer that
// cannot be allocated is not sent.
void SendAnswer(PortRecord& port, uint64_t messageId, uint64_t result, const void* data, uint32_t dataSize);

}  // namespace Z::QB
