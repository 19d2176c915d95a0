#include "sdk/Exports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/Modules.h"
#include "sdk/IProfilerTime.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ProfilerTime.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/OutputModules.h"

namespace {

constexpr const char* kTime = "Z.Profiler.Time";

// The shared library exports its entry by name and nothing else a host could bind to by mistake.
TEST(Exports, SharedLibraryExportsTheEntry) {
  const Platform::HMODULE lib = Platform::LoadLibraryW(TestSupport::Wide(TestSupport::KitLibrary()).c_str());
  ASSERT_NE(lib, nullptr) << Platform::GetLastError();
  EXPECT_NE(Platform::GetProcAddress(lib, "Z_GetObject"), nullptr);
  EXPECT_EQ(Platform::GetProcAddress(lib, "_ZN8Platform12GetLastErrorEv"), nullptr);
  EXPECT_TRUE(Platform::FreeLibrary(lib));
}

// A host loads the library and reaches the profiler time object through the exported entry alone.
TEST(Exports, HostGetsTheProfilerTimeThroughTheSharedLibrary) {
  const Platform::HMODULE lib = Platform::LoadLibraryW(TestSupport::Wide(TestSupport::KitLibrary()).c_str());
  ASSERT_NE(lib, nullptr) << Platform::GetLastError();
  using Entry = Z::IObject* (*)(const char*);
  auto entry = reinterpret_cast<Entry>(Platform::GetProcAddress(lib, "Z_GetObject"));
  ASSERT_NE(entry, nullptr);

  Z::IObject* object = entry(kTime);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), kTime);
  EXPECT_EQ(entry(kTime), object);
  auto* time = Z::QueryInterface<Z::Profiler::ITime>(object);
  ASSERT_NE(time, nullptr);
  EXPECT_FALSE(time->Probe1());
  EXPECT_EQ(time->Fetch2(nullptr, nullptr), 20u);
  EXPECT_EQ(time->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(entry("Z.TrustLevels.Manager"), nullptr);
  EXPECT_TRUE(Platform::FreeLibrary(lib));
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore_ = Z::LiveObjectBytes(); }
  void TearDown() override { EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_); }

  int32_t LiveGrowth() const { return Z::LiveObjectBytes() - liveBefore_; }

  ZTest::LogCapture log_;

 private:
  int32_t liveBefore_ = 0;
};

TEST_F(ExportsTest, SingletonIsSharedUntilItsLastReleaseThenMadeAnew) {
  Z::IObject* first = Z_GetObject(kTime);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetClassId(), kTime);
  EXPECT_EQ(Z_GetObject(kTime), first);
  EXPECT_EQ(LiveGrowth(), static_cast<int32_t>(sizeof(Z::Profiler::Time)));
  EXPECT_EQ(first->AddRef(), 3u);
  EXPECT_EQ(first->Release(), 2u);
  EXPECT_EQ(first->Release(), 1u);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(LiveGrowth(), 0);

  Z::IObject* again = Z_GetObject(kTime);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(LiveGrowth(), static_cast<int32_t>(sizeof(Z::Profiler::Time)));
  EXPECT_EQ(again->AddRef(), 2u);
  EXPECT_EQ(again->Release(), 1u);
  EXPECT_EQ(again->Release(), 0u);

  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"Created 'Z.Profiler.Time' object", "Retained 'Z.Profiler.Time' object",
                                      "Created 'Z.Profiler.Time' object"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{5, 5, 5}));
  EXPECT_EQ(log_.Tags(), (std::vector<std::string>{"Z.SDK.API", "Z.SDK.API", "Z.SDK.API"}));
}

// Ids are exact; registered class ids are not the entry's business.
TEST_F(ExportsTest, UnknownIdsGiveNullAndAnErrorLine) {
  const std::vector<std::string> ids{"z.profiler.time", "Z.Profiler.Time ", "Z.Profiler.Tim",
                                     "Z.TrustLevels.Manager", "Z.Value", "Z.SDK.GlobalObjectFactory", ""};
  std::vector<std::string> expected;
  for (const std::string& id : ids) {
    EXPECT_EQ(Z_GetObject(id.c_str()), nullptr) << id;
    expected.push_back("Unknown '" + id + "' object");
  }
  EXPECT_EQ(Z_GetObject(nullptr), nullptr);
  expected.push_back("Unknown '' object");
  EXPECT_EQ(log_.Messages(), expected);
  EXPECT_EQ(log_.Levels(), std::vector<uint32_t>(expected.size(), 1u));
  EXPECT_EQ(LiveGrowth(), 0);
}

// Stands between the time object's final release and the slot's callback: at that moment the
// count is 0 but the slot still holds the object, which the entry must not hand out again.
struct Interception {
  Z::FinalReleaseFn original = nullptr;
  void* argument = nullptr;
  const Z::IObject* released = nullptr;
  Z::IObject* during = nullptr;
  Z::IObject* after = nullptr;
  int calls = 0;
};

void Intercept(void* argument, const Z::IObject* released) {
  auto* in = static_cast<Interception*>(argument);
  ++in->calls;
  in->released = released;
  in->during = Z_GetObject(kTime);
  // The slot's own callback arrives late; the newer object must stay in the slot.
  in->original(in->argument, released);
  in->after = Z_GetObject(kTime);
}

TEST_F(ExportsTest, ObjectOnItsWayOutIsReplacedAndTheLateCallbackKeepsTheNewOne) {
  Z::IObject* old = Z_GetObject(kTime);
  ASSERT_NE(old, nullptr);
  auto* time = static_cast<Z::Profiler::Time*>(old);
  Interception in;
  in.original = time->FinalReleaseCallback();
  in.argument = time->FinalReleaseArgument();
  ASSERT_EQ(in.original, &Z::SDK::ClearSingletonSlot);
  time->SetFinalRelease(&Intercept, &in);

  // A reference that is not the last calls nothing.
  EXPECT_EQ(old->AddRef(), 2u);
  EXPECT_EQ(old->Release(), 1u);
  EXPECT_EQ(in.calls, 0);

  EXPECT_EQ(old->Release(), 0u);
  EXPECT_EQ(in.calls, 1);
  EXPECT_EQ(in.released, old);
  ASSERT_NE(in.during, nullptr);
  // The old object's memory was still taken when the new one was made, so the addresses differ.
  EXPECT_NE(in.during, old);
  EXPECT_EQ(in.after, in.during);
  EXPECT_EQ(LiveGrowth(), static_cast<int32_t>(sizeof(Z::Profiler::Time)));
  EXPECT_EQ(in.during->Release(), 1u);
  EXPECT_EQ(in.after->Release(), 0u);

  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"Created 'Z.Profiler.Time' object", "Created 'Z.Profiler.Time' object",
                                      "Retained 'Z.Profiler.Time' object"}));
}

// The callback leaves a slot alone unless both its address and the object match.
TEST_F(ExportsTest, ClearSingletonSlotComparesSlotAndObject) {
  Z::IObject* object = Z_GetObject(kTime);
  ASSERT_NE(object, nullptr);
  void* slot = static_cast<Z::Profiler::Time*>(object)->FinalReleaseArgument();
  int elsewhere = 0;
  Z::SDK::ClearSingletonSlot(&elsewhere, object);
  Z::SDK::ClearSingletonSlot(slot, reinterpret_cast<const Z::IObject*>(&elsewhere));
  EXPECT_EQ(Z_GetObject(kTime), object);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
