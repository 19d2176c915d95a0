/*
 * Sends value trees through streams as JSON and back, over memory, over files and over a stream
 * that accepts only a few bytes a call. The expected text comes from ZTest::WriteText, and
 * Value::Equal decides whether a tree read back matches the one written. Reader and writer objects
 * come from Create as IObject pointers, are cast to their class for use, and are released by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "sdk/CX2ZInputStream.h"
#include "sdk/CX2ZOutputStream.h"
#include "sdk/FileInputStream.h"
#include "sdk/FileOutputStream.h"
#include "tests/support/TempFolder.h"
#include "tests/values/ValueTestSupport.h"
#include "values/JSONValueReader.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace {

using Z::IValue;
using ZTest::Held;

// A kit output stream that takes at most `step` bytes a call, and refuses everything once
// `limit` bytes have gone through.
class TrickleStream final : public Z::IO::IOutputStream {
 public:
  TrickleStream(uint64_t step, uint64_t limit) : step_(step), limit_(limit) {}
  bool IsOpen() override { return true; }
  uint32_t Write(const void* bytes, uint64_t length, uint64_t& written) override {
    written = 0;
    // The limit is tested before a write and does not shorten it, so a write that starts below the
    // limit may end above it.
    if (text.size() >= limit_) return 13;
    written = length < step_ ? length : step_;
    text.append(static_cast<const char*>(bytes), written);
    return 0;
  }
  uint32_t GetSize(uint64_t& size) override {
    size = text.size();
    return 0;
  }
  uint32_t Flush() override { return 0; }
  Platform::HANDLE GetHandle() override { return nullptr; }
  std::string text;

 private:
  uint64_t step_;
  uint64_t limit_;
};

// Builds a tree with UTF-8 text beyond ASCII, a negative integer, a byte block and a fraction, so
// a round trip has to keep each of them. The caller owns the result.
IValue* Sample() {
  IValue* v = Z::Value::New();
  v->Member("name")->SetString("rule \xC3\xA9");
  v->Member("list")->AddElement(-1)->SetInt(-4);
  v->Member("list")->AddElement(-1)->SetBinary("\x01\x02\x03", 3);
  v->Member("weight")->SetDouble(0.5);
  return v;
}

TEST(ValueStreamTest, WritesAndReadsKitStreamsOverMemory) {
  Held v(Sample());
  CX::String text;
  CX::IO::MemOutputStream memory(text);
  Z::IO::CX2ZOutputStream out(&memory);
  ASSERT_EQ(v->WriteJSON(&out), 0u);
  EXPECT_EQ(std::string(text.data(), text.size()), ZTest::WriteText(v.get()));

  CX::IO::MemInputStream input(text.data(), text.size());
  Z::IO::CX2ZInputStream in(&input);
  Held back;
  ASSERT_EQ(back->ReadJSON(&in), 0u);
  EXPECT_TRUE(Z::Value::Equal(v.get(), back.get()));
}

TEST(ValueStreamTest, TheWriterFollowsShortWritesAndReportsARefusalAs11) {
  Held v(Sample());
  const std::string expected = ZTest::WriteText(v.get(), 2);
  Z::IObject* object = Z::JSONValueWriter::Create();
  ASSERT_NE(object, nullptr);
  auto* writer = static_cast<Z::JSONValueWriter*>(object);

  // With three bytes accepted a call, the writer has to go on from the count reported in
  // `written`; taking a call as complete would lose text.
  TrickleStream trickle(3, UINT64_MAX);
  EXPECT_EQ(writer->Write(v.get(), &trickle, 2), 0u);
  EXPECT_EQ(trickle.text, expected);

  TrickleStream refusing(4, 10);
  EXPECT_EQ(writer->Write(v.get(), &refusing, 0), 11u);
  // Writes of 4 bytes bring the size to 4, 8 and 12. At 8 the limit of 10 is not yet reached, at
  // 12 it is, so 12 bytes remain.
  EXPECT_EQ(refusing.text, ZTest::WriteText(v.get()).substr(0, 12));  // what went through stays
  EXPECT_EQ(writer->Write(v.get(), nullptr, 0), 16u);
  EXPECT_EQ(writer->Write(v.get(), &trickle, 1025), 16u);
  object->Release();
}

TEST(ValueStreamTest, FileRoundTripThroughTheReaderAndWriterObjects) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "doc.json";
  Held v(Sample());
  {
    // The inner scope destroys the output stream before the file is read back, so nothing can
    // still be waiting in it.
    Z::IO::FileOutputStream file;
    ASSERT_EQ(file.OpenUTF8(path.c_str()), 0u);
    ASSERT_EQ(v->WriteJSON(&file), 0u);
  }
  EXPECT_EQ(folder.Read("doc.json"), ZTest::WriteText(v.get()));

  Z::IO::FileInputStream file;
  ASSERT_EQ(file.OpenUTF8(path.c_str()), 0u);
  Z::IObject* object = Z::JSONValueReader::Create();
  ASSERT_NE(object, nullptr);
  Held back;
  EXPECT_EQ(static_cast<Z::JSONValueReader*>(object)->Read(back.get(), &file), 0u);
  EXPECT_TRUE(Z::Value::Equal(v.get(), back.get()));
  // The reader answers 5 for a null stream, the same code as for a stream that is not open, while
  // the writer answers 16 for a null stream.
  EXPECT_EQ(static_cast<Z::JSONValueReader*>(object)->Read(back.get(), nullptr), 5u);
  object->Release();

  // A stream that is not open reads as no document at all.
  Z::IO::FileInputStream closed;
  EXPECT_EQ(back->ReadJSON(&closed), 5u);
}

}  // namespace
