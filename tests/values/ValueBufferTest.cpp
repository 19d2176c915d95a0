/*
 * Checks how a value tree is written as JSON into a byte buffer, either one the caller already
 * holds or a new one handed back through a pointer. The fixture builds one document and one
 * separate buffer, and the tests compare status codes and buffer bytes with the text written
 * straight from the same tree. Failures are provoked by a heap that refuses blocks, by text that
 * is not UTF-8 and by null arguments. TearDown has to lift the heap faults, release the buffer and
 * empty the document before it compares the live object bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/HeapFaults.h"
#include "sdk/Buffer.h"
#include "sdk/IBuffer.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ZMem.h"
#include "tests/values/ValueTestSupport.h"
#include "values/Value.h"

namespace {

using Z::IValue;
using Z::Util::IBuffer;
using ZTest::Held;

std::string Text(const IBuffer* buffer) {
  // An empty buffer is answered here, so its data pointer is not used.
  if (buffer->GetSize() == 0) return {};
  return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
}

// A document with every kind in it, and a buffer made apart from the value.
class ValueBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root value already exists at this point, because members are constructed before SetUp,
    // so the baseline includes it. That is why TearDown empties the document instead of dropping
    // it.
    live_ = Z::LiveObjectBytes();
    doc_->Member("name")->SetString("a name longer than an inline text");
    doc_->Member("count")->SetInt(-7);
    doc_->Member("ratio")->SetDouble(0.5);
    doc_->Member("on")->SetBool(true);
    doc_->Member("none")->SetNull();
    const uint8_t bytes[] = {0, 1, 2, 0xFF};
    doc_->Member("blob")->SetBinary(bytes, sizeof bytes);
    IValue* list = doc_->Member("list");
    list->AddElement(-1)->SetInt(1);
    list->AddElement(-1)->Member("deep")->SetString("x");
    buffer_ = static_cast<IBuffer*>(Z::Util::Buffer::Make(nullptr));
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override {
    Platform::HeapFaults::Reset();
    buffer_->Release();
    doc_.get()->SetNull();
    EXPECT_EQ(Z::LiveObjectBytes(), live_);
  }

  static void Starve(uint64_t heapIndex) {
    // The predicate stays installed after this call returns, so it captures the handle by value.
    const Platform::HANDLE heap = Z::ZMem::Heap(heapIndex).heap;
    Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  }

  // Puts bytes in the buffer that a failed write must leave alone.
  void Prefill() {
    ASSERT_EQ(buffer_->Resize(3), 0u);
    std::memcpy(buffer_->GetData(), "old", 3);
  }

  int32_t live_ = 0;
  Held doc_;
  IBuffer* buffer_ = nullptr;
};

TEST_F(ValueBuffer, NewBufferHoldsExactlyTheTextAndReadsBack) {
  IBuffer* out = nullptr;
  ASSERT_EQ(doc_->WriteJSON(&out), 0u);
  ASSERT_NE(out, nullptr);
  const std::string expected = ZTest::WriteText(doc_.get());
  EXPECT_EQ(Text(out), expected);  // no terminating NUL
  Held back;
  EXPECT_EQ(back->ReadJSON(out->GetData(), out->GetSize()), 0u);
  EXPECT_TRUE(Z::Value::Equal(back.get(), doc_.get()));
  // The caller held the only reference.
  EXPECT_EQ(out->Release(), 0u);
}

TEST_F(ValueBuffer, GivenBufferIsResizedToTheText) {
  // The buffer starts larger than the text, so a write that did not shrink it would leave extra
  // bytes in the comparison.
  ASSERT_EQ(buffer_->Resize(100000), 0u);
  ASSERT_EQ(doc_->WriteJSON(buffer_), 0u);
  EXPECT_EQ(Text(buffer_), ZTest::WriteText(doc_.get()));

  // Scalars at the root and a text bigger than the writer's chunks.
  Held scalar;
  scalar->SetInt(42);
  ASSERT_EQ(scalar->WriteJSON(buffer_), 0u);
  EXPECT_EQ(Text(buffer_), "42");
  const std::string big(20000, 'q');
  scalar->SetString(big.c_str());
  ASSERT_EQ(scalar->WriteJSON(buffer_), 0u);
  EXPECT_EQ(Text(buffer_), "\"" + big + "\"");
}

TEST_F(ValueBuffer, BufferThatCannotGrowGives22AndStaysAsItWas) {
  Prefill();
  Starve(Z::ZMem::kGenHeap);
  EXPECT_EQ(doc_->WriteJSON(buffer_), 22u);
  EXPECT_EQ(Text(buffer_), "old");

  IBuffer* out = buffer_;  // the place is cleared on failure
  EXPECT_EQ(doc_->WriteJSON(&out), 22u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ValueBuffer, BufferThatCannotBeMadeGives22) {
  Starve(Z::ZMem::kObjMgr);
  IBuffer* out = buffer_;
  EXPECT_EQ(doc_->WriteJSON(&out), 22u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ValueBuffer, FailedWriteLeavesTheBufferUntouched) {
  Prefill();
  // The lead byte 0xC3 needs a byte from 0x80 to 0xBF after it, and 0x28 is not one.
  doc_->Member("bad")->SetString("\xC3\x28 not UTF-8");
  EXPECT_EQ(doc_->WriteJSON(buffer_), 21u);
  EXPECT_EQ(Text(buffer_), "old");

  IBuffer* out = buffer_;
  EXPECT_EQ(doc_->WriteJSON(&out), 21u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ValueBuffer, MissingBufferOrPlaceIsRefused) {
  // The casts choose the overload, since a bare nullptr would fit both.
  EXPECT_EQ(doc_->WriteJSON(static_cast<IBuffer*>(nullptr)), 16u);
  EXPECT_EQ(doc_->WriteJSON(static_cast<IBuffer**>(nullptr)), 16u);
}

}  // namespace
