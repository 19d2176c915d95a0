#include <gtest/gtest.h>

#include <string>

#include "platform/HeapFaults.h"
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

TEST_F(ValueOutOfMemory, WithoutObjectsNoChildIsMadeAndNothingChanges) {
  Held v;
  v->Member("a")->SetInt(1);
  Held list;
  list->AddElement(-1);
  Fail(Z::ZMem::kObjMgr);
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
  Held v;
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

  Held list;
  list->SetArray();
  Held element;
  EXPECT_EQ(list->InsertElement(element.get(), 0), 22u);
  EXPECT_EQ(list->ArrayCount(), 0);
  EXPECT_EQ(element->AddRef(), 2u);  // no reference was kept
  element->Release();

  Heal();
  Held object;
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
  Platform::HANDLE objects = Z::ZMem::Heap(Z::ZMem::kObjMgr).heap;
  int left = 3;
  Platform::HeapFaults::FailAllocationsWhen([objects, &left](Platform::HANDLE h, size_t) {
    return h == objects && left-- <= 0;
  });
  EXPECT_EQ(copy->CopyFrom(source.get()), 23u);
  EXPECT_EQ(copy->MemberCount(), 3);
  EXPECT_EQ(copy->Member("m2")->GetInt(-1), 2);
}

TEST_F(ValueOutOfMemory, TheReaderFailsWith5AndKeepsWhatItBuilt) {
  Held v;
  Platform::HANDLE objects = Z::ZMem::Heap(Z::ZMem::kObjMgr).heap;
  int left = 2;
  Platform::HeapFaults::FailAllocationsWhen([objects, &left](Platform::HANDLE h, size_t) {
    return h == objects && left-- <= 0;
  });
  EXPECT_EQ(v->ReadJSON(R"({"a": 1, "b": 2, "c": 3, "d": 4})"), 5u);
  Heal();
  EXPECT_EQ(v->MemberCount(), 1);
  EXPECT_EQ(v->Member("a")->GetInt(0), 1);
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
