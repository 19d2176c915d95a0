/*
 * Runs a provider against a driver link and a supervisor whose answers the test decides. SetUp
 * puts the provider into an object manager and starts it; Connect adds the two doubles and then
 * runs PostStart, Configure passes settings on, and Get calls GetProps on the basic fixture's
 * object. Replies are prepared with Answer or the supervisor's `decline` and `allow`, and what the
 * provider asked is read back from Requests(), `groups` and `seenFlags`. Both doubles record under
 * a mutex, as calls may come from several threads.
 */
#pragma once
// The providers that ask the driver first: a driver link whose per-file commands answer what a
// test scripts, a props supervisor that says yes or no, both in an object manager the provider
// takes them from, and the emulated C: volume of the basic provider's fixture for the files.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hub/IQB.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/ISDKInternal.h"
#include "sdk/ObjectManager.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "tests/providers/BasicFixture.h"
#include "tests/support/QuietPlugin.h"

namespace RoutedTests {

// Per-file commands answer a scripted reply (or status); everything else answers 20.
class ScriptedDriver final : public TestSupport::QuietPlugin<ScriptedDriver, Z::QB::IQB> {
 public:
  static constexpr const char* kClassId = "Z.Test.ScriptedDriver";

  struct Request {
    uint32_t command;
    std::vector<uint8_t> in;
    uint32_t outSize;
  };

  // A later answer for the same command replaces the earlier one. With a status other than 0 the
  // reply is never used: the query returns the status and leaves the caller's buffer as it was.
  void Answer(uint32_t command, std::vector<uint8_t> reply, uint32_t status = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[command] = {std::move(reply), status};
  }
  // Hands out a copy made under the lock, so a test can go through it while further queries are
  // being recorded.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(in);
    // Recorded before the lookup, so commands without an answer show up too. The input is copied
    // because the caller's buffer need not outlive the call.
    requests_.push_back({command, std::vector<uint8_t>(bytes, bytes + inSize), outSize});
    const auto found = answers_.find(command);
    if (found == answers_.end()) return 20;
    if (found->second.status != 0) return found->second.status;
    // The shorter of the two sizes is copied. A 4-byte reply to a 16-byte buffer leaves the last
    // 12 bytes untouched, and a reply that is too long is cut off, both with status 0.
    std::memcpy(out, found->second.reply.data(), std::min<size_t>(outSize, found->second.reply.size()));
    return 0;
  }
  void* Alloc(uint32_t) override { return nullptr; }
  uint32_t Free(void*) override { return 20; }
  uint32_t GetOption(uint32_t, uint64_t*) override { return 20; }
  uint32_t SetOption(uint32_t, uint64_t) override { return 20; }
  uint32_t SendData(uint32_t, const void*, uint32_t) override { return 20; }
  uint32_t GetScanObjectHandle(const uint64_t*, uint32_t, uint8_t, uint8_t*) override { return 20; }
  uint32_t ReleaseScanObjectHandle(uint32_t, uint8_t, const uint8_t*) override { return 20; }
  uint32_t QueryScanObjectName(const uint64_t*, Z::WChar**) override { return 20; }
  uint32_t SendFileHandle(const Z::WChar*, uint8_t, uint32_t) override { return 20; }
  uint32_t GetDosName(const Z::WChar*, Z::WChar*, uint32_t) override { return 20; }
  const Z::QB::PortLibrary* GetPortTable() override { return nullptr; }
  uint32_t QueryOperationList(Z::QB::OperationListCallback, void*) override { return 20; }
  uint32_t QueryNotificationList(Z::QB::OperationListCallback, void*) override { return 20; }

 private:
  struct Scripted {
    std::vector<uint8_t> reply;
    uint32_t status;
  };
  std::mutex mutex_;
  std::map<uint32_t, Scripted> answers_;
  std::vector<Request> requests_;
};

// The SDK's door to the supervisors: declines (bit 0) when told to, else leaves the flags the
// provider passed, as the SDK does with no supervisor; records each group asked.
class Supervisor final : public TestSupport::QuietPlugin<Supervisor, Z::SDK::ISDKInternal> {
 public:
  static constexpr const char* kClassId = "Z.Test.Supervisor";

  uint32_t GetPropInfo(Z::IObject*, const char* group, uint32_t* flags, void*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    groups.push_back(group);
    // Kept as the provider passed them, before the switches below change the value.
    seenFlags.push_back(*flags);
    if (decline) *flags |= 1;
    // Applied after `decline`, so `allow` wins if both are set. Flags 2 become 3 when declined;
    // flags 3 become 2 when allowed.
    if (allow) *flags &= ~1u;
    return 0;
  }
  uint32_t GetState() override { return 0; }

  std::mutex mutex_;
  bool decline = false;
  bool allow = false;
  std::vector<std::string> groups;
  std::vector<uint32_t> seenFlags;
};

// All eight bytes differ, so an id that was cut short or had its bytes swapped cannot compare
// equal.
inline constexpr int64_t kScanId = 0x0102030405060708;

template <typename Provider>
class RoutedFixture : public BasicTests::BasicFixture {
 protected:
  void SetUp() override {
    BasicFixture::SetUp();
    manager_ = Z::ObjectManager::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    factory_ = Z::SDK::GlobalObjectFactory::Make(nullptr);
    ASSERT_EQ(manager_->AddObject(factory_), 0u);
    routed_ = Provider::Create();
    ASSERT_NE(routed_, nullptr);
    ASSERT_EQ(manager_->AddObject(routed_), 0u);
    ASSERT_EQ(routed_->Start(), 0u);
  }
  // The provider is stopped while the manager still holds the objects it uses. RemoveAll then
  // drops the manager's references and the releases drop the fixture's own. The basic fixture goes
  // last, since the provider works on its files.
  void TearDown() override {
    routed_->Stop();
    manager_->RemoveAll();
    routed_->Release();
    factory_->Release();
    if (driver_ != nullptr) driver_->Release();
    if (supervisor_ != nullptr) supervisor_->Release();
    manager_->Release();
    BasicFixture::TearDown();
  }

  // Adds the driver link and, when asked, the supervisor, then runs PostStart.
  uint32_t Connect(bool withDriver, bool withSupervisor) {
    if (withDriver) {
      driver_ = ScriptedDriver::Make(nullptr);
      EXPECT_EQ(manager_->AddObject(driver_), 0u);
    }
    if (withSupervisor) {
      supervisor_ = Supervisor::Make(nullptr);
      EXPECT_EQ(manager_->AddObject(supervisor_), 0u);
    }
    return routed_->PostStart();
  }
  uint32_t Configure(const std::string& json) {
    ZTest::Held config(ZTest::Json(json));
    return routed_->UpdateConfig(config.get());
  }
  // A null path leaves "file.path" as it stands, unset or from an earlier call.
  uint32_t Get(const char* path = "C:\\Tools\\app.exe") {
    if (path != nullptr) {
      EXPECT_EQ(props_->SetString("file.path", path), 0u);
    }
    return routed_->GetProps(object_, nullptr);
  }
  std::string Text(const char* name) const {
    const Z::Props::View* view = props_->GetString(name, nullptr, nullptr);
    // Lets a test tell a missing property from one that holds an empty text.
    return view != nullptr ? std::string(view->Chars(), view->length) : std::string("<absent>");
  }
  bool Logged(const std::string& start) const {
    for (const std::string& m : log_.Messages()) {
      // rfind with position 0 can only match at the very start, so this is a prefix test.
      if (m.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  Z::ObjectManager* manager_ = nullptr;
  Z::SDK::GlobalObjectFactory* factory_ = nullptr;
  Provider* routed_ = nullptr;
  ScriptedDriver* driver_ = nullptr;
  Supervisor* supervisor_ = nullptr;
};

}  // namespace RoutedTests
