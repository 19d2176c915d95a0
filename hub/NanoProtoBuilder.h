#pragma once
// The writer of proto images: self-relative byte images that go to the driver or the registry
// as they are. The first record (the root) starts at offset 0; every record opens with the
// proto header; a reference inside a record is a u32 offset from that record's first byte (0
// none); blocks are appended at 8-byte boundaries of the image and everything not written is
// zero. Counted arrays and blobs are {u32 count, 4 zero bytes, elements}.
//
//   Builder* image = Nano::New<Builder>(env);
//   Reference root, child;
//   if (uint32_t rc = Builder::InitRecord(image, 0, 24, &root)) ...  // starts the image
//   auto* room = static_cast<uint8_t*>(image->Append(120));           // 8-byte aligned, zero
//   if (room == nullptr) ...                                          // 22 for the caller
//   const uint64_t at = room - image->Data();                         // keep the offset
//   Builder::InitRecord(image, at, 120, &child);                      // the child's header
//   Builder::SetBlob(child, data, size);                              // the blob at its byte 16
//   send(image->Data(), image->Used());
//   image->Release();
//
// Append may move the buffer: keep offsets, not addresses, across appends.
#include <cstdint>

#include "hub/NanoObject.h"

namespace Z::Nano::Proto {

class Builder;

// A record of an image: its builder and its offset there.
struct Reference {
  Builder* builder = nullptr;
  uint64_t offset = 0;
};

class Builder : public Object<Builder> {
 public:
  static constexpr uint64_t kMaximum = 0x1000000;  // 16 MiB
  // A 20-byte root (the persistent rules image) starts a buffer of this many bytes.
  static constexpr uint64_t kSmallRootBuffer = 4096;

  // No buffer until the first InitRecord.
  explicit Builder(Environment* environment) : Object(environment) {}
  ~Builder() override;

  // Writes the proto header of a record of `size` bytes at `offset` and refers to it:
  // - a null builder: the reference {null, 0}, 0;
  // - a builder with an image: the record must lie inside the used bytes, else 16;
  // - a builder without one: starts the image with this record as its root at offset 0
  //   (`offset` is not read): a zero-filled buffer of 8 x size bytes (4096 for a 20-byte
  //   root), size bytes used; 22 when the memory cannot be had.
  // A size that cannot hold the header, or above 16 MiB, gives 16 (nothing written).
  static uint32_t InitRecord(Builder* builder, uint64_t offset, uint64_t size, Reference* out);

  // Room for `size` bytes after the used ones, padded to the next 8-byte boundary: its
  // address, or null without an image, past the maximum or when the buffer cannot grow (the
  // image unchanged). A size of 0 needing no padding gives the next free byte.
  void* Append(uint64_t size);

  // Appends a blob {u32 size, 4 zero bytes, the data} and stores its offset at byte 16 of the
  // referenced record: 0, or 16 (nothing written) when there is no image, the record does not
  // have 20 used bytes, its byte-16 field is already set, or the blob cannot be appended.
  static uint32_t SetBlob(const Reference& record, const void* data, uint64_t size);

  const uint8_t* Data() const { return buffer_; }
  uint8_t* Data() { return buffer_; }
  uint64_t Used() const { return used_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t RootSize() const { return rootSize_; }
  uint64_t Maximum() const { return maximum_; }
  // 1 once the buffer exists, plus one for each time it grew.
  uint64_t GrowthCount() const { return growthCount_; }
  // A tighter bound than 16 MiB, once the image has started (starting sets 16 MiB).
  void SetMaximum(uint64_t maximum) { maximum_ = maximum; }

 private:
  uint32_t Start(uint64_t rootSize);

  uint8_t* buffer_ = nullptr;
  uint64_t used_ = 0;
  uint64_t capacity_ = 0;
  uint64_t rootSize_ = 0;
  uint64_t maximum_ = kMaximum;
  uint64_t growthCount_ = 0;
};

}  // namespace Z::Nano::Proto
