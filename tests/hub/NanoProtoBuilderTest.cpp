/*
 * Builds binary images with the builder and checks their bytes, offsets and growth. The first
 * InitRecord creates the buffer and puts the root at offset 0; for later records Append reserves
 * room and InitRecord then writes the header there. SetBlob appends counted bytes and stores their
 * distance from the record in that record. A Reference holds the builder and an offset, because
 * growth can move the buffer and leave plain pointers stale. Bad arguments return 16 and refused
 * memory 22, while Append answers null.
 */
#include "hub/NanoProtoBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"

namespace {

using Z::Nano::Environment;
using Z::Nano::Proto::Builder;
using Z::Nano::Proto::Reference;

// Every record starts with these 16 bytes, so 16 is also the smallest size InitRecord accepts.
const std::vector<uint8_t> kHeader = {0x5A, 0x4E, 0x50, 0xFF, 0x02, 0x00, 0x00, 0xFF,
                                      0x02, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF};

class ProtoBuilder : public testing::Test {
 protected:
  void SetUp() override {
    env_ = Environment::Create();
    builder_ = Z::Nano::New<Builder>(env_);
    ASSERT_NE(builder_, nullptr);
  }
  void TearDown() override {
    Platform::HeapFaults::Reset();
    // The release has to return the image as well as the builder, or the count on the next line is
    // not 0.
    builder_->Release();
    EXPECT_EQ(env_->Snapshot().liveBlocks, 0u);
    Environment::Destroy(env_);
  }
  // Takes an offset and reads Data() anew at each call, so it stays right after the buffer has
  // moved.
  std::vector<uint8_t> Bytes(uint64_t from, uint64_t n) const {
    return std::vector<uint8_t>(builder_->Data() + from, builder_->Data() + from + n);
  }
  uint32_t U32(uint64_t at) const {
    uint32_t v;
    // Copying avoids an aligned read, as the offset may be any byte of the image.
    std::memcpy(&v, builder_->Data() + at, 4);
    return v;
  }
  Environment* env_ = nullptr;
  Builder* builder_ = nullptr;
};

TEST_F(ProtoBuilder, TheFirstRecordStartsTheImage) {
  EXPECT_EQ(builder_->Append(8), nullptr) << "no image yet";
  Reference root;
  // A 1-byte root would start an 8-byte buffer that its 16-byte header overflows.
  EXPECT_EQ(Builder::InitRecord(builder_, 0, 1, &root), 16u);
  EXPECT_EQ(Builder::InitRecord(builder_, 0, 15, &root), 16u);
  EXPECT_EQ(builder_->Data(), nullptr);
  // The offset 999 is ignored for the first record, and the root lands at 0.
  ASSERT_EQ(Builder::InitRecord(builder_, 999, 120, &root), 0u);
  EXPECT_EQ(root.builder, builder_);
  EXPECT_EQ(root.offset, 0u);
  // A root of 120 bytes starts a buffer of eight times its size, 960.
  EXPECT_EQ(builder_->Capacity(), 960u);
  EXPECT_EQ(builder_->Used(), 120u);
  EXPECT_EQ(builder_->RootSize(), 120u);
  EXPECT_EQ(builder_->Maximum(), 0x1000000u);
  // The first allocation already counts as a growth.
  EXPECT_EQ(builder_->GrowthCount(), 1u);
  EXPECT_EQ(Bytes(0, 16), kHeader);
  EXPECT_EQ(Bytes(16, 960 - 16), std::vector<uint8_t>(944, 0));

  Reference none{builder_, 5};
  // A null builder is reported as success with a cleared reference, so status 0 alone does not
  // mean that a record exists. The 5 set above shows that the clearing really happens.
  EXPECT_EQ(Builder::InitRecord(nullptr, 0, 24, &none), 0u);
  EXPECT_EQ(none.builder, nullptr);
  EXPECT_EQ(none.offset, 0u);

  Builder* persistent = Z::Nano::New<Builder>(env_);
  ASSERT_EQ(Builder::InitRecord(persistent, 0, 20, &root), 0u);
  // This size is a case of its own: eight times 20 would be just 160.
  EXPECT_EQ(persistent->Capacity(), 4096u) << "the 20-byte root";
  persistent->Release();
}

TEST_F(ProtoBuilder, LaterRecordsMustLieInsideTheUsedBytes) {
  Reference root, child;
  ASSERT_EQ(Builder::InitRecord(builder_, 0, 24, &root), 0u);
  auto* room = static_cast<uint8_t*>(builder_->Append(120));
  ASSERT_NE(room, nullptr);
  const uint64_t at = static_cast<uint64_t>(room - builder_->Data());
  EXPECT_EQ(at, 24u) << "24 is already on a boundary";
  // The record ends at 24 + 120 = 144, exactly the used size, which is still inside.
  ASSERT_EQ(Builder::InitRecord(builder_, at, 120, &child), 0u);
  EXPECT_EQ(child.offset, at);
  EXPECT_EQ(Bytes(at, 16), kHeader);
  EXPECT_EQ(Builder::InitRecord(builder_, at + 8, 120, &child), 16u) << "ends past the used bytes";
  // UINT64_MAX + 24 wraps to 23, so a plain sum would look as if it were inside the used bytes.
  EXPECT_EQ(Builder::InitRecord(builder_, UINT64_MAX, 24, &child), 16u);
}

TEST_F(ProtoBuilder, AppendPadsToEightAndDoublesTheBuffer) {
  Reference root;
  ASSERT_EQ(Builder::InitRecord(builder_, 0, 120, &root), 0u);
  auto* odd = static_cast<uint8_t*>(builder_->Append(3));
  ASSERT_EQ(odd - builder_->Data(), 120);
  std::memset(odd, 0xAB, 3);
  EXPECT_EQ(builder_->Used(), 123u);
  // 123 is padded to 128, and the 5 bytes bring the used size to 133.
  auto* next = static_cast<uint8_t*>(builder_->Append(5));
  EXPECT_EQ(next - builder_->Data(), 128) << "padded to the boundary";
  EXPECT_EQ(Bytes(123, 5), std::vector<uint8_t>(5, 0));
  // Nothing asked still pads; once on a boundary it is the next free byte, nothing used.
  EXPECT_EQ(builder_->Append(0), builder_->Data() + 136);
  EXPECT_EQ(builder_->Append(0), builder_->Data() + 136);
  EXPECT_EQ(builder_->Used(), 136u);

  // 824 more bytes fill the buffer exactly, which must not make it grow.
  ASSERT_NE(builder_->Append(960 - 136), nullptr);
  ASSERT_EQ(builder_->Used(), 960u);
  EXPECT_EQ(builder_->GrowthCount(), 1u);
  // 968 bytes no longer fit in 960, so the capacity doubles. Pointers taken earlier, such as odd
  // and next, must not be used from here on.
  ASSERT_NE(builder_->Append(8), nullptr);
  EXPECT_EQ(builder_->Capacity(), 1920u);
  EXPECT_EQ(builder_->GrowthCount(), 2u);
  EXPECT_EQ(Bytes(0, 16), kHeader) << "kept across the move";
  EXPECT_EQ(Bytes(120, 3), std::vector<uint8_t>(3, 0xAB));
  EXPECT_EQ(Bytes(968, 1920 - 968), std::vector<uint8_t>(1920 - 968, 0)) << "the new part is zero";
}

TEST_F(ProtoBuilder, GrowthStopsAtTheMaximum) {
  Reference root;
  ASSERT_EQ(Builder::InitRecord(builder_, 0, 64, &root), 0u);
  builder_->SetMaximum(2048);
  ASSERT_NE(builder_->Append(512), nullptr);  // 576 of 512: doubled to 1024
  EXPECT_EQ(builder_->Capacity(), 1024u);
  // 576 + 600 = 1176. The capacity of 1024 is half of 2048, so doubling ends.
  ASSERT_NE(builder_->Append(600), nullptr);  // 1176: half the maximum reached, exactly what is needed
  EXPECT_EQ(builder_->Capacity(), 1176u);
  // 1176 is on a boundary and needs no padding, so 873 more bytes would end at 2049.
  EXPECT_EQ(builder_->Append(2048 - 1176 + 1), nullptr) << "one byte past the maximum";
  EXPECT_EQ(builder_->Append(UINT64_MAX), nullptr);
  EXPECT_EQ(builder_->Used(), 1176u);
  EXPECT_NE(builder_->Append(2048 - 1176), nullptr) << "exactly the maximum";
  EXPECT_EQ(builder_->Used(), 2048u);

  Builder* fresh = Z::Nano::New<Builder>(env_);
  void* heap = Z::ZMem::Heap(Z::ZMem::kNano).heap;
  Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  EXPECT_EQ(Builder::InitRecord(fresh, 0, 120, &root), 22u);
  Platform::HeapFaults::Reset();
  // The same call works once memory is back, so a refused first record leaves the builder usable.
  ASSERT_EQ(Builder::InitRecord(fresh, 0, 120, &root), 0u);
  // 120 + 840 fills the 960 bytes, so the next Append has to grow.
  ASSERT_NE(fresh->Append(840), nullptr);
  Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  EXPECT_EQ(fresh->Append(8), nullptr) << "the buffer cannot grow";
  Platform::HeapFaults::Reset();
  EXPECT_EQ(fresh->Used(), 960u);
  EXPECT_EQ(fresh->GrowthCount(), 1u);
  fresh->Release();
}

TEST_F(ProtoBuilder, SetBlobAppendsTheBytesAndRefersToThemOnce) {
  Reference root, child;
  ASSERT_EQ(Builder::InitRecord(builder_, 0, 24, &root), 0u);
  ASSERT_NE(builder_->Append(120), nullptr);
  ASSERT_EQ(Builder::InitRecord(builder_, 24, 120, &child), 0u);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Builder::SetBlob(child, data, sizeof data), 0u);
  // The blob lands on the next boundary after the child: 144, 120 bytes from the child.
  EXPECT_EQ(U32(24 + 16), 120u);
  // A blob is an eight-byte count followed by its bytes. The two halves of the count are read
  // separately here.
  EXPECT_EQ(U32(144), 5u);
  EXPECT_EQ(U32(148), 0u);
  EXPECT_EQ(Bytes(152, 5), std::vector<uint8_t>(data, data + 5));
  // 144 + 8 + 5 = 157; the end is not padded until the next Append.
  EXPECT_EQ(builder_->Used(), 157u);

  const std::vector<uint8_t> image = Bytes(0, builder_->Used());
  // A value other than zero at byte 16 marks the record as taken. The check comes before the
  // append, so the image stays the same to the last byte.
  EXPECT_EQ(Builder::SetBlob(child, data, sizeof data), 16u) << "byte 16 already set";
  EXPECT_EQ(Bytes(0, builder_->Used()), image);
  EXPECT_EQ(builder_->Used(), 157u);

  // The offset field covers bytes 16 to 19 of a record, so 20 used bytes are needed and 19 are one
  // too few.
  const uint64_t last = builder_->Used() - 19;  // a "record" of 19 used bytes
  EXPECT_EQ(Builder::SetBlob(Reference{builder_, last}, data, 1), 16u);
  EXPECT_EQ(Builder::SetBlob(Reference{builder_, UINT64_MAX}, data, 1), 16u);
  EXPECT_EQ(Builder::SetBlob(Reference{}, data, 1), 16u);
  Builder* empty = Z::Nano::New<Builder>(env_);
  EXPECT_EQ(Builder::SetBlob(Reference{empty, 0}, data, 1), 16u) << "no image";
  empty->Release();

  ASSERT_EQ(Builder::SetBlob(root, data, 0), 0u) << "an empty blob is a count of 0";
  EXPECT_EQ(U32(160), 0u);
  // The count starts at 160, the boundary after 157. The root is at 0, so its distance is the same
  // number.
  EXPECT_EQ(U32(16), 160u);
  builder_->SetMaximum(builder_->Used() + 8);
  Reference third;
  ASSERT_EQ(Builder::InitRecord(builder_, 24, 120, &third), 0u);
  // 168 bytes are used and the maximum is 176, but the count and 5 bytes would end at 181. Offset
  // 48 lies inside the second record where the field is still zero, so the refusal is due to the
  // room alone.
  EXPECT_EQ(Builder::SetBlob(Reference{builder_, 48}, data, 5), 16u) << "no room below the maximum";
}

}  // namespace
