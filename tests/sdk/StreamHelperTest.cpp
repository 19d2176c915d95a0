/*
 * Tests the stream helper as a client gets it: made by class id, asked for its interface, then
 * used to open files by wide or narrow path. The fixture writes in.bin, holds one reference to the
 * object and one to the interface, and after releasing both compares the live object bytes with
 * the value taken at the start. A test must therefore release each stream it opens. Failed opens
 * are checked through the captured log as well as the null result, and the last test makes the
 * helper part of an outer object.
 */
#include "sdk/StreamHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace Z::IO {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

// Every test ends every object it made.
struct KitStreamHelper : ::testing::Test {
  // Create and QueryInterface may leave null pointers here, so the tests that use helper assert it
  // first and the destructor checks both before releasing.
  KitStreamHelper() {
    folder.Write("in.bin", "abc");
    object = SDK::ClassRegistry::Instance().Create("Z.IO.StreamHelper");
    helper = Z::QueryInterface<IStreamHelper>(object);
  }
  ~KitStreamHelper() override {
    if (helper != nullptr) helper->Release();
    if (object != nullptr) object->Release();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore);
  }

  // Initialised before the constructor body runs, so the helper's own bytes are not in the
  // baseline.
  const int32_t liveBefore = Z::LiveObjectBytes();
  TempFolder folder;
  ZTest::LogCapture log;
  IObject* object = nullptr;
  IStreamHelper* helper = nullptr;
};

TEST_F(KitStreamHelper, IsMadeByItsClassId) {
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.IO.StreamHelper");
  ASSERT_NE(helper, nullptr);
  EXPECT_STREQ(helper->GetInterfaceId(), "Z.IO.IStreamHelper");
}

TEST_F(KitStreamHelper, OpensInputStreamsByEitherPathForm) {
  ASSERT_NE(helper, nullptr);
  // Both streams are opened before the loop starts, so the file is open twice while the first is
  // read.
  for (IInputStream* stream :
       {helper->OpenInputStream(Wide(folder / "in.bin").c_str()), helper->OpenInputStream((folder / "in.bin").c_str())}) {
    ASSERT_NE(stream, nullptr);
    char buffer[8] = {};
    uint64_t read = 0;
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, read), 0u);
    EXPECT_EQ(std::string(buffer, read), "abc");
    // A result of 0 shows that the caller held the only reference, so the helper keeps none to the
    // streams it opens.
    EXPECT_EQ(stream->Release(), 0u);
  }
}

TEST_F(KitStreamHelper, OpensOutputStreamsByEitherPathForm) {
  ASSERT_NE(helper, nullptr);
  IOutputStream* wide = helper->OpenOutputStream(Wide(folder / "a.bin").c_str());
  IOutputStream* narrow = helper->OpenOutputStream((folder / "b.bin").c_str());
  for (IOutputStream* stream : {wide, narrow}) {
    ASSERT_NE(stream, nullptr);
    uint64_t written = 0;
    EXPECT_EQ(stream->Write("xyz", 3, written), 0u);
    EXPECT_EQ(stream->Release(), 0u);
  }
  // The files are read back only after both streams have been released.
  EXPECT_EQ(folder.Read("a.bin"), "xyz");
  EXPECT_EQ(folder.Read("b.bin"), "xyz");
}

// The UTF-16 name a UTF-8 path is opened under: host paths of Linux ('/...') as they are,
// others (a Windows host's "C:\...") behind the "\\?\" prefix.
std::string StreamForm(const std::string& path) { return path[0] == '/' ? path : "\\\\?\\" + path; }

TEST_F(KitStreamHelper, AFileThatCannotBeOpenedGivesNullAndLeavesNoObject) {
  ASSERT_NE(helper, nullptr);
  // Taken anew, because the fixture's helper is alive by now and counts towards the total.
  const int32_t live = Z::LiveObjectBytes();
  const std::string missing = folder / "missing.bin";
  EXPECT_EQ(helper->OpenInputStream(Wide(missing).c_str()), nullptr);
  EXPECT_EQ(helper->OpenInputStream(missing.c_str()), nullptr);
  EXPECT_EQ(helper->OpenOutputStream((folder / "no/such/folder.bin").c_str()), nullptr);
  EXPECT_EQ(helper->OpenInputStream("bare.bin"), nullptr);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
  // One message per failed call, in call order. A wide path is logged as given, a narrow one in
  // the form it is opened under, so the relative bare.bin gets the prefix too.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Failed to open file '" + missing + "'",
                                      "Failed to open file '" + StreamForm(missing) + "'",
                                      "Failed to create file '" + StreamForm(folder / "no/such/folder.bin") + "'",
                                      "Failed to open file '\\\\?\\bare.bin'"}));
  EXPECT_EQ(log.Tags(), (std::vector<std::string>{"IOFIS", "IOFIS", "IOFOS", "IOFIS"}));
}

// An outer object that takes a helper in as a part of itself.
class HelperHolder final : public Object<HelperHolder> {
 public:
  static constexpr const char* kClassId = "Z.Test.HelperHolder";
  HelperHolder() { inner = Aggregate(&StreamHelper::Factory); }
  IObject* inner = nullptr;
};

TEST_F(KitStreamHelper, CanBeAggregated) {
  HelperHolder* holder = HelperHolder::Make(nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(holder->inner, nullptr);
  EXPECT_EQ(holder->inner->GetOuter(), holder);
  // This reference lands on the holder, raising its count from 1 to 2. Releasing the holder leaves
  // 1, which keeps the helper inside it usable through part, and the last Release brings the count
  // to 0.
  IStreamHelper* part = Z::QueryInterface<IStreamHelper>(holder);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(holder->Release(), 1u);  // the part's reference is counted on the holder
  IInputStream* stream = part->OpenInputStream((folder / "in.bin").c_str());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(part->Release(), 0u);
}

}  // namespace
}  // namespace Z::IO
