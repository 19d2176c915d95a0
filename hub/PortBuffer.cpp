/*
 * Handles overlapped reads on a filter port: it makes and frees the buffers, posts reads, decodes
 * what arrived and sends answers. PostRead marks a buffer pending before the read starts, and
 * Destroy relies on that mark to wait before freeing. Close belongs before FreeBuffers, since it
 * cancels the reads that Destroy would otherwise wait for.
 */
#include "hub/PortBuffer.h"

#include <cstdlib>
#include <cstring>

#include "hub/DriverRecord.h"
#include "hub/PortClientState.h"
#include "platform/Synchronization.h"

namespace Z::QB {

PortBuffer* PortBuffer::Create() {
  // Zeroed memory gives a clear OVERLAPPED and a pending mark of 0 without a constructor, so the
  // buffer is released with free.
  auto* buffer = static_cast<PortBuffer*>(std::calloc(1, sizeof(PortBuffer)));
  if (buffer == nullptr) return nullptr;
  buffer->overlapped.hEvent = Platform::CreateEventW(nullptr, true, false, nullptr);
  if (buffer->overlapped.hEvent == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

// No read may complete into freed memory: one still outstanding is waited for first.
void PortBuffer::Destroy(PortBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->pending.load(std::memory_order_acquire) != 0) {
    uint32_t bytes = 0;
    // The wait goes through the event in the OVERLAPPED, so it works after the port handle is
    // gone.
    Platform::GetOverlappedResult(nullptr, &buffer->overlapped, &bytes, true);
  }
  Platform::CloseHandle(buffer->overlapped.hEvent);
  std::free(buffer);
}

bool PortRecord::AllocateBuffers(uint32_t wanted) {
  buffers = static_cast<PortBuffer**>(std::calloc(wanted, sizeof(PortBuffer*)));
  if (buffers == nullptr) return false;
  // The member itself is the loop counter: if the third of four buffers fails, it is 2 and
  // FreeBuffers destroys just those two.
  for (count = 0; count < wanted; ++count) {
    buffers[count] = PortBuffer::Create();
    if (buffers[count] == nullptr) {
      FreeBuffers();
      return false;
    }
  }
  return true;
}

void PortRecord::FreeBuffers() {
  for (uint32_t i = 0; buffers != nullptr && i < count; ++i) PortBuffer::Destroy(buffers[i]);
  std::free(buffers);
  buffers = nullptr;
  count = 0;
}

void PortRecord::Close() {
  closing.store(1, std::memory_order_release);
  Platform::HANDLE port = handle.load(std::memory_order_acquire);
  if (port == nullptr) return;
  Platform::CancelIoEx(port, nullptr);
  // Cleared before the close, so a later PostRead or SendAnswer finds null.
  handle.store(nullptr, std::memory_order_release);
  Platform::CloseHandle(port);
}

uint32_t ArrivedMessage::Kind() const { return LoadField<uint32_t>(buffer_.area + kMessageHeaderSize + 12); }

uint64_t ArrivedMessage::MessageId() const { return LoadField<uint64_t>(buffer_.area + 8); }

uint32_t ArrivedMessage::RecordSize() const {
  // The header must have arrived whole, or this subtraction wraps. With 84 bytes arrived and a
  // stated size of 200, the result is 84.
  const uint32_t arrived = transferred_ - kMessageHeaderSize;
  const uint32_t own = LoadField<uint32_t>(buffer_.area + kMessageHeaderSize + offsetof(DriverRecord, Size));
  return own < arrived ? own : arrived;
}

uint32_t PostRead(PortRecord& port, PortBuffer& buffer) {
  const Platform::HANDLE handle = port.handle.load(std::memory_order_acquire);
  if (handle == nullptr) return kPortErrorNotReady;
  // Set before the call, because the read may complete on another thread before the call returns.
  buffer.pending.store(1, std::memory_order_release);
  const uint32_t error = TranslateResult(Platform::FilterGetMessage(
      handle, reinterpret_cast<Platform::FILTER_MESSAGE_HEADER*>(buffer.area), kMessageAreaSize, &buffer.overlapped));
  if (error == kPortErrorIoPending) return 0;
  buffer.pending.store(0, std::memory_order_release);
  return error;
}

void SendAnswer(PortRecord& port, uint64_t messageId, uint64_t result, const void* data, uint32_t dataSize) {
  const uint64_t size = uint64_t{kAnswerHeadSize} + dataSize;
  if (size > UINT32_MAX) return;
  auto* answer = static_cast<uint8_t*>(std::malloc(size));
  if (answer == nullptr) return;
  const uint32_t head[4] = {0, 0, 0, 0};
  std::memcpy(answer, head, 8);
  std::memcpy(answer + 8, &messageId, 8);
  // The size word covers these 16 bytes, the 8-byte result and the data: 100 data bytes give 124.
  const uint32_t words[4] = {kRequestTag, kRequestVersion, dataSize + 24, 0};
  std::memcpy(answer + 16, words, sizeof words);
  std::memcpy(answer + 32, &result, 8);
  if (dataSize != 0) std::memcpy(answer + kAnswerHeadSize, data, dataSize);
  if (const Platform::HANDLE handle = port.handle.load(std::memory_order_acquire)) {
    Platform::FilterReplyMessage(handle, reinterpret_cast<Platform::FILTER_REPLY_HEADER*>(answer),
                                 static_cast<uint32_t>(size));
  }
  std::free(answer);
}

}  // namespace Z::QB
