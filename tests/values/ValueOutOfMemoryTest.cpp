#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/HeapFaults.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ZMem.h"
#include "tests/values/ValueTestSupport.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace {

using Z::IValue;
using Z::ValueKind;
using ZTest::Held;

// Makes the value payload heap or the object heap refuse every block for a while.
class ValueOutOfMemory : public ::testing::Test {
 protected:
  void TearDown() override { Platform::HeapFaults::Reset(); }

  static void Fail(uint64_t index) {
    Platform::HANDLE heap = Z::ZMem::Heap(index).heap;
    Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  }
  static void Heal() { Platform::HeapFaults::Reset(); }
};

// Value objects are blocks of the value heap, like their payloads.
TEST_F(ValueOutOfMemory, WithoutObjectsNoChildIsMadeAndNothingChanges) {
  Held v;
  v->Member("a")->SetInt(1);
  Held list;
  list->AddElement(-1);
  Fail(Z::ZMem::kValue);
  EXPECT_EQ(Z::Value::Create(), nullptr);
  EXPECT_TRUE(v->Member("b")->IsInvalid());
  EXPECT_TRUE(v->AddMember("c", false)->IsInvalid());
  EXPECT_TRUE(v->AddMember("a", true)->IsInvalid());
  EXPECT_EQ(v->MemberCount(), 1);
  EXPECT_EQ(v->Member("a")->GetInt(0), 1);
  EXPECT_TRUE(list->Element(-1)->IsInvalid());
  EXPECT_TRUE(list->AddElement(0)->IsInvalid());
  EXPECT_EQ(list->ArrayCount(), 1);
}

TEST_F(ValueOutOfMemory, PayloadsThatCannotBeHadGive22) {
  Held v, element, list, object;
  const std::string longText(40, 'x');
  const uint8_t bytes[] = {1, 2, 3};
  v->SetBinary(bytes, 3);
  Fail(Z::ZMem::kValue);
  EXPECT_EQ(v->SetBinary(bytes, 2), 22u);
  EXPECT_EQ(v->AllocBinary(9), 22u);
  EXPECT_EQ(v->GetBinarySize(0), 3u);  // the old block stays
  EXPECT_EQ(v->SetString("short"), 0u);  // short texts need no block
  EXPECT_EQ(v->SetString(longText.c_str()), 22u);
  EXPECT_TRUE(v->IsString());

  list->SetArray();
  EXPECT_EQ(list->InsertElement(element.get(), 0), 22u);
  EXPECT_EQ(list->ArrayCount(), 0);
  EXPECT_EQ(element->AddRef(), 2u);  // no reference was kept
  element->Release();

  Heal();
  object->Member("keep")->SetInt(1);
  object->Member("k2");
  object->Member("k3");
  object->Member("k4");  // the list is full now
  Fail(Z::ZMem::kValue);
  EXPECT_TRUE(object->Member("fifth")->IsInvalid());
  EXPECT_EQ(object->SetMember(element.get(), "keep", true), 22u);
  EXPECT_EQ(object->Member("keep")->GetInt(0), 1);
  EXPECT_EQ(object->MemberCount(), 4);
  EXPECT_EQ(object->SetMember(element.get(), std::string(30, 'k').c_str(), true), 22u);
}

TEST_F(ValueOutOfMemory, ACopyThatCannotAddAChildStopsWith23) {
  Held source;
  for (int i = 0; i < 10; ++i) source->Member(("m" + std::to_string(i)).c_str())->SetInt(i);
  Held copy;
  Platform::HANDLE values = Z::ZMem::Heap(Z::ZMem::kValue).heap;
  int left = 4;  // the member list and three members
  Platform::HeapFaults::FailAllocationsWhen([values, &left](Platform::HANDLE h, size_t) {
    return h == values && left-- <= 0;
  });
  EXPECT_EQ(copy->CopyFrom(source.get()), 23u);
  EXPECT_EQ(copy->MemberCount(), 3);
  EXPECT_EQ(copy->Member("m2")->GetInt(-1), 2);
}

// A document that takes every road of a read: texts short, long and larger than a slab,
// names short and long, byte blocks, a wide object and a wide array, deep nesting.
std::string ReadFixture() {
  std::string text = "{\"short\": \"abc\", \"a name longer than seven\": \"a text longer than fifteen bytes\"";
  text += ", \"big\": \"" + std::string(70000, 'b') + "\"";
  text += ", \"blob\": \"base64:AQIDBA==\", \"wide\": {";
  for (int i = 0; i < 300; ++i) text += (i ? ", \"" : "\"") + std::string("member_") + std::to_string(i) + "\": " + std::to_string(i);
  text += "}, \"list\": [";
  for (int i = 0; i < 3000; ++i) text += (i ? ", " : "") + std::string(i % 3 ? "\"element text " : "{\"x\": \"") + std::to_string(i) + "\"" + (i % 3 ? "" : "}");
  text += "], \"deep\": ";
  for (int i = 0; i < 60; ++i) text += "[{\"d\": ";
  text += "true";
  for (int i = 0; i < 60; ++i) text += "}]";
  return text + "}";
}

// The partial tree is the full one cut short: each container holds the first children of its
// counterpart, all but the last of them whole. A byte block whose room could not be had reads
// as null.
bool IsPrefix(const IValue* partial, const IValue* full, bool mayBeCut) {
  if (partial->IsNull() && full->IsBinary()) return true;
  if (partial->GetKind() != full->GetKind()) return false;
  if (!partial->IsArray() && !partial->IsObject()) return Z::Value::Equal(partial, full);
  const bool object = partial->IsObject();
  const int32_t count = object ? partial->MemberCount() : partial->ArrayCount();
  const int32_t fullCount = object ? full->MemberCount() : full->ArrayCount();
  if (count > fullCount || (!mayBeCut && count != fullCount)) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (object && std::string(partial->MemberName(i)) != full->MemberName(i)) return false;
    const IValue* a = object ? partial->MemberValue(i) : partial->Element(i);
    const IValue* b = object ? full->MemberValue(i) : full->Element(i);
    if (a->GetParent() != partial || !IsPrefix(a, b, mayBeCut && i == count - 1)) return false;
  }
  return true;
}

// Every allocation a read makes, on any heap and on this thread, fails once in turn: the read
// answers 5 (22 when the reader object itself cannot be had), keeps what it read, and leaves
// nothing behind once the target goes.
TEST_F(ValueOutOfMemory, TheReaderFailsWith5AndKeepsWhatItBuilt) {
  const std::string text = ReadFixture();
  Held full;
  ASSERT_EQ(full->ReadJSON(text.c_str()), 0u);
  const std::thread::id self = std::this_thread::get_id();
  uint64_t calls = 0;
  {
    Held counted;
    Platform::HeapFaults::FailAllocationsWhen([&](Platform::HANDLE, size_t) {
      if (std::this_thread::get_id() == self) ++calls;
      return false;
    });
    ASSERT_EQ(counted->ReadJSON(text.c_str()), 0u);
    Heal();
  }
  const uint64_t total = calls;
  ASSERT_GT(total, 5u);

  const uint64_t heapBefore = ZTest::ValueHeapBytes();
  const int32_t liveBefore = Z::LiveObjectBytes();
  for (uint64_t failing = 0; failing < total; ++failing) {
    SCOPED_TRACE(failing);
    Held v;
    uint64_t seen = 0;
    Platform::HeapFaults::FailAllocationsWhen([&](Platform::HANDLE, size_t) {
      return std::this_thread::get_id() == self && seen++ == failing;
    });
    const uint32_t rc = v->ReadJSON(text.c_str());
    Heal();
    if (failing == 0) {
      EXPECT_EQ(rc, 22u);
      continue;
    }
    // Only a byte block's room may be missed without failing the read.
    EXPECT_TRUE(rc == 5u || (rc == 0u && v->Member("blob")->IsNull())) << rc;
    // A read that fails before its root leaves the target as it was.
    EXPECT_TRUE((rc != 0 && v->IsNull()) || IsPrefix(v.get(), full.get(), rc != 0));
  }
  EXPECT_EQ(ZTest::ValueHeapBytes(), heapBefore);
  EXPECT_EQ(Z::LiveObjectBytes(), liveBefore);
}

TEST_F(ValueOutOfMemory, WalksWithoutRoomForTheirStateGive22) {
  Held v;
  v->Member("a")->AddElement(-1)->SetString("s");
  Fail(Z::ZMem::kValue);
  ZTest::TextTarget target;
  EXPECT_EQ(Z::JSONValueWriter::WriteTo(v.get(), target, 0), 22u);
  EXPECT_EQ(target.text, "");
}

}  // namespace
