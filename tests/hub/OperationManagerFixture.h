#pragma once
// An operation manager inside an object manager with stand-ins for every interface its Start
// takes, and handler objects that note each call the hub makes to them.
//
//   class MyTest : public HubTests::OperationManagerFixture {};
//   TEST_F(MyTest, ...) {
//     ASSERT_EQ(hub_->Start(), 0u);
//     auto* handler = Add<HubTests::Handler>("first");
//     EXPECT_EQ(hub_->RegisterFilterHandler(HubTests::Handler::kClassId, "x*"), 0u);
//   }
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hub/IDLLInterceptor.h"
#include "hub/IFilterHandler.h"
#include "hub/INotificationHandler.h"
#include "hub/IProcessInterceptor.h"
#include "hub/IQB.h"
#include "hub/OperationManager.h"
#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "paths/IVolumeDesignators.h"
#include "diagnostics/IDebugManager.h"
#include "process/IInternalManager.h"
#include "sdk/IEventHandler.h"
#include "sdk/IEvent.h"
#include "sdk/HandlerLists.h"
#include "sdk/ISDKInternal.h"
#include "sdk/EventManager.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/ObjectManager.h"
#include "sdk/UtilTime.h"
#include "storage/IIDGen.h"
#include "tests/support/FakeDriverLink.h"
#include "tests/support/FakeSDKRules.h"
#include "tests/support/FakeShortNames.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/StandInSDK.h"

namespace HubTests {

// The calls of a test in the order they happened, from any thread.
class Calls {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Returns a copy, so the caller can compare it without the lock while other threads go on
  // adding.
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // Mutable so that the const Get can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Indexed by the template argument of BasicHandler, so each handler type has its own class id and
// several can live in one object manager. Condition names in the filter tests spell one of these
// ids out and have to change with it.
inline constexpr const char* kHandlerIds[] = {"Z.Test.HubHandler", "Z.Test.OtherHubHandler", "Z.Test.ThirdHubHandler",
                                              "Z.Test.FourthHubHandler"};

// Offers all four handler interfaces and the event bus's; each call notes "label kind
// customName name" and runs the hook, if any, set before the object is registered.
template <int Id>
class BasicHandler final
    : public Z::Object<BasicHandler<Id>, Z::QB::IFilterHandler, Z::QB::INotificationHandler,
                       Z::Process::IInterceptor, Z::DLL::IInterceptor, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = kHandlerIds[Id];

  BasicHandler(std::string label, Calls* calls) : label(std::move(label)), calls(calls) {}

  // Any of the answer pointers may be null. Verdict and state are stored even when they are 0,
  // while flags are written only when set. The answer is stored before Note runs, so it is already
  // in place while a hook blocks the call.
  uint32_t OnFilter(const char* customName, const char* name, Z::QB::IOperation*, bool, uint32_t, bool, uint64_t,
                    uint64_t actions, uint32_t, uint32_t* verdict, uint32_t* state, uint64_t* flags) override {
    lastActions.store(actions);
    if (verdict != nullptr) *verdict = answer.verdict;
    if (state != nullptr) *state = answer.state;
    if (flags != nullptr && answer.flags != 0) *flags = answer.flags;
    Note("filter", customName, name);
    return answer.status;
  }
  // The answer is Note's, which is always 0; answer.status has no effect here.
  uint32_t OnNotification(const char* customName, const char* name, Z::QB::IOperation*, uint32_t) override {
    return Note("notification", customName, name);
  }
  // Only mode, verdict and state are used; the two bool pointers at the end are left untouched.
  uint32_t OnProcessStart(Z::QB::IOperation*, Z::IObject*, bool, uint32_t* mode, uint32_t* verdict, uint32_t* state,
                          bool*, bool*) override {
    return Intercept("start", mode, verdict, state);
  }
  // The temporary string lives until the full call ends, and Note copies its text before that.
  uint32_t OnProcessStop(uint32_t pid) override { return Note("stop", "", std::to_string(pid).c_str()); }
  uint32_t OnLoadDLL(Z::QB::IOperation*, Z::IObject*, bool, uint32_t* mode, uint32_t* verdict, uint32_t* state, bool*,
                     bool*) override {
    return Intercept("dll", mode, verdict, state);
  }
  // The queried interface comes with a reference, so it is released here. The name is copied
  // first, because its buffer belongs to the event. An event without the interface or without a
  // name is noted with an empty name.
  uint32_t OnEvent(Z::IObject* event) override {
    auto* common = Z::QueryInterface<Z::Events::IEvent>(event);
    const std::string name = common != nullptr && common->GetName() != nullptr ? common->GetName() : "";
    if (common != nullptr) common->Release();
    return Note("event", "", name.c_str());
  }

  // What the filter and interceptor calls answer; a verdict of 0 leaves the running values.
  struct Answer {
    // Tests fill this by position, so the order of the fields matters: {2, 0, 2, 0xF0} is verdict
    // 2, state 0, mode 2 and flags 0xF0.
    uint32_t verdict = 0;
    // 0 leaves the decision open to whoever is asked next, 1 makes it final.
    uint32_t state = 0;
    uint32_t mode = 2;
    uint64_t flags = 0;  // 0 leaves the word
    uint32_t status = 0;
  };

  const std::string label;
  // Not owned; the fixture's calls_ outlives the handlers the fixture keeps. Null turns the notes
  // off, but the count and the hook still work.
  Calls* const calls;
  // Runs on the thread that made the call and is read without a lock, so set it before the handler
  // can be reached.
  std::function<void()> hook;
  std::atomic<int> count{0};
  Answer answer;  // set before the object is called
  // The action mask of the latest filter call, that is, what was still open when the handler was
  // asked.
  std::atomic<uint64_t> lastActions{0};

 private:
  // Notes the verdict and state it was given before it overwrites them, so "component start 2 0"
  // means an earlier interceptor left verdict 2 in state 0. The three pointers are read or written
  // without a test and must not be null.
  uint32_t Intercept(const char* kind, uint32_t* mode, uint32_t* verdict, uint32_t* state) {
    Note(kind, std::to_string(*verdict).c_str(), std::to_string(*state).c_str());
    if (answer.verdict != 0) {
      *mode = answer.mode;
      *verdict = answer.verdict;
      *state = answer.state;
    }
    return answer.status;
  }

  uint32_t Note(const char* kind, const char* customName, const char* name) {
    count.fetch_add(1);
    if (calls != nullptr) {
      // A null name is written as "(null)" to keep it apart from an empty one.
      calls->Add(label + " " + kind + " " + (customName != nullptr ? customName : "(null)") + " " +
                 (name != nullptr ? name : "(null)"));
    }
    // Called after Add has released its lock, so a hook that blocks does not stop other threads
    // from noting their calls.
    if (hook) hook();
    return 0;
  }
};

using Handler = BasicHandler<0>;
using OtherHandler = BasicHandler<1>;
using ThirdHandler = BasicHandler<2>;
using FourthHandler = BasicHandler<3>;

// The services the expression helper takes; nothing converts or expands.
class PathServices final : public TestSupport::QuietPlugin<PathServices, Z::Paths::IEnvVars, Z::Paths::IPaths> {
 public:
  static constexpr const char* kClassId = "Z.Test.HubPathServices";
  uint32_t GetVersion() override { return 1; }
  uint32_t Refresh() override { return 0; }
  // A non-zero answer means failure, and the output pointer is left alone, so no buffer is handed
  // out that FreeBuffer would have to release.
  uint32_t ExpandA(const char*, char**) override { return 20; }
  uint32_t Expand(const Z::WChar*, Z::WChar**) override { return 20; }
  uint32_t ExpandAToW(const char*, Z::WChar**) override { return 20; }
  uint32_t ExpandWToA(const Z::WChar*, char**) override { return 20; }
  uint32_t FreeBuffer(void*) const override { return 0; }
  uint32_t FreeBuffer(void*) override { return 0; }
// Writes the four overrides of one conversion: DosToNt becomes DosToNtA, DosToNtW, DosToNtAW and
// DosToNtWA, all failing.
#define ZTEST_NO_PATHS(Name)                                                   \
  uint32_t Name##A(const char*, char**) override { return 20; }               \
  uint32_t Name##W(const Z::WChar*, Z::WChar**) override { return 20; }       \
  uint32_t Name##AW(const char*, Z::WChar**) override { return 20; }          \
  uint32_t Name##WA(const Z::WChar*, char**) override { return 20; }
  ZTEST_NO_PATHS(DosToNt)
  ZTEST_NO_PATHS(NtToDos)
  ZTEST_NO_PATHS(DosToVg)
  ZTEST_NO_PATHS(VgToDos)
#undef ZTEST_NO_PATHS
};

// Counts the notifications it is shown.
class Recorder final : public TestSupport::QuietPlugin<Recorder, Z::Debug::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.HubRecorder";
  uint32_t NotifyApplyRules(Z::Policy::IAllRules*) override { return 0; }
  uint32_t OnProcessRecord(Z::IObject*) override { return 0; }
  uint32_t OnProcessWritten(Z::IObject*) override { return 0; }
  // Keeps only the thread index, as text, so a test can tell which thread's notification arrived.
  // Build adds no Recorder; a test that needs one adds it itself.
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t threadIndex) override {
    notifications.Add(std::to_string(threadIndex));
    return 0;
  }
  Calls notifications;
};

// Knows no identifier: condition texts stay unknown.
class IDs final : public TestSupport::QuietPlugin<IDs, Z::Util::IIDGen> {
 public:
  static constexpr const char* kClassId = "Z.Test.HubIDs";
  // Fails without touching the output id, so a caller must not rely on it.
  uint32_t GetID(uint64_t*, const char*, const void*, uint64_t) override { return 3; }
  uint32_t DeleteID(const char*, uint64_t) override { return 3; }
  uint32_t DeleteDomain(const char*) override { return 3; }
  uint32_t Clear() override { return 0; }
  uint32_t GetData(const char*, uint64_t, IData**) override { return 3; }
};

// Knows no volume.
class Designators final : public TestSupport::QuietPlugin<Designators, Z::Paths::IVolumeDesignators> {
 public:
  static constexpr const char* kClassId = "Z.Test.HubDesignators";
  using WString = Z::WString;
  using VolumeInfo = Z::Paths::VolumeInfo;
  // This lookup and all those below fail and leave the caller's string or structure as it was.
  uint32_t GetDosPathFromNTPath(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetDosPathFromNTPathFallback(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetNTPathFromDosPath(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetNTPathFromDosPathFallback(const Z::WChar*, WString&) override { return 3; }
  uint32_t NormalizeToNTPath(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetDriveLetterFromVGName(const Z::WChar*, Z::WChar&) override { return 3; }
  uint32_t GetVolumeInfoByNTPath(const Z::WChar*, VolumeInfo&) override { return 3; }
  uint32_t GetVolumeInfoByDriveLetter(Z::WChar, VolumeInfo&) override { return 3; }
  uint32_t GetVolumeInfoByScanID(int32_t, VolumeInfo&) override { return 3; }
  uint32_t GetVolumeInfoByVGName(const Z::WChar*, VolumeInfo&) override { return 3; }
  uint32_t GetDosPathFromVGPath(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetDosPathFromVGPathFallback(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetVGPathFromDosPath(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetVGPathFromDosPathFallback(const Z::WChar*, WString&) override { return 3; }
  uint32_t GetVolumeInfoByMountPoint(const Z::WChar*, VolumeInfo&) override { return 3; }
  uint32_t GetVolumeInfoForPath(const Z::WChar*, VolumeInfo&) override { return 3; }
};

// The process manager's internal view: notes every puid it is asked to remove.
class InternalProcesses final : public TestSupport::QuietPlugin<InternalProcesses, Z::Process::IInternalManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.HubInternalProcesses";
  // Notes the call before answering, so a failing addAnswer still leaves a line. The bool prints
  // as 0 or 1: a blocking start at time 5 gives "1 5".
  uint32_t AddProcess(Z::IObject*, bool blocking, int64_t startTime) override {
    added.Add(std::to_string(blocking) + " " + std::to_string(startTime));
    return addAnswer.load();
  }
  // The answer is always 3, whatever the puid; a test looks at the noted list instead.
  uint32_t RemoveProcess(const char* puid) override {
    removed.Add(puid != nullptr ? puid : "(null)");
    return 3;
  }
  // Only counts: the filter tests expect one call for an allowed image load and none for a denied
  // one.
  uint32_t ResolveParentPuid(Z::IObject*) override {
    resolved.fetch_add(1);
    return 0;
  }
  uint32_t ForEachProcessLocked(bool, bool, bool) override { return 20; }
  uint32_t EvaluateAncestry(bool, Z::IObject*, uint32_t, int64_t, bool, bool) override { return 20; }
  uint32_t RemoveCustomDataOfOwner(const char*) override { return 20; }
  uint32_t GetTreeByPuid(const char*, Z::Props::Tree**) override { return 20; }
  Calls removed;
  Calls added;
  // Atomic because a test may change it while the hub calls from another thread.
  std::atomic<uint32_t> addAnswer{0};
  std::atomic<int> resolved{0};
};

// The SDK's internal view, in the state a test sets.
class SDKInternal final : public TestSupport::QuietPlugin<SDKInternal, Z::SDK::ISDKInternal> {
 public:
  static constexpr const char* kClassId = "Z.Test.HubSDKInternal";
  uint32_t GetPropInfo(Z::IObject*, const char*, uint32_t*, void*) override { return 0; }
  uint32_t GetState() override { return state.load(); }
  // 2 is the running state in which the hub calls components; a test sets 1 to see them left
  // alone.
  std::atomic<uint32_t> state{2};
};

class OperationManagerFixture : public ::testing::Test {
 protected:
  // Which stand-in a test leaves out.
  enum Service {
    kSDK,
    kDesignators,
    kProcesses,
    kInternalProcesses,
    kSDKRules,
    kSDKInternal,
    kPaths,
    kShortNames,
    kIds,
    kEvents,
    kTime
  };

  // Leaves nothing out. A test that wants a service missing calls Build again with its name, which
  // first takes this set down.
  void SetUp() override { Build({}); }

  void TearDown() override {
    // Skipped when Build failed before making the hub, or when the hub no longer belongs to an
    // object manager.
    if (hub_ != nullptr && hub_->GetOwner() != nullptr) {
      // The hub goes first, while the services it took at Start are still alive.
      hub_->PreStop();
      hub_->Stop();
    }
    // These lists are reached through global functions and outlive the fixture; a handler left in
    // one would show up in the next test.
    Z::Callbacks::ClearNamedLists();
    manager_->RemoveAll();
    // Gives back the references taken in Keep, after the object manager has dropped its own; from
    // here on the raw member pointers must not be used.
    for (Z::IObject* object : kept_) object->Release();
    kept_.clear();
    manager_->Release();
    manager_ = nullptr;
    hub_ = nullptr;
  }

  // A fresh object manager with the hub and every stand-in except those named.
  void Build(std::vector<Service> without) {
    // Lets a test build a second time. calls_ is not emptied by this, so earlier lines stay unless
    // the test clears them.
    if (manager_ != nullptr) TearDown();
    manager_ = Z::ObjectManager::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    // A service that is left out then reads as null instead of pointing at a released object of
    // the previous set.
    sdk_ = nullptr, designators_ = nullptr, processes_ = nullptr, internal_ = nullptr, rules_ = nullptr;
    sdkInternal_ = nullptr, paths_ = nullptr, shortNames_ = nullptr, ids_ = nullptr, events_ = nullptr;
    time_ = nullptr;
    const auto wanted = [&](Service s) { return std::find(without.begin(), without.end(), s) == without.end(); };
    if (wanted(kSDK)) sdk_ = Keep(TestSupport::StandInSDK::Make(nullptr));
    if (wanted(kDesignators)) designators_ = Keep(Designators::Make(nullptr));
    if (wanted(kProcesses)) processes_ = Keep(TestSupport::ProcessManagerStandIn::Make(nullptr));
    if (wanted(kInternalProcesses)) internal_ = Keep(InternalProcesses::Make(nullptr));
    if (wanted(kSDKRules)) rules_ = Keep(TestSupport::FakeSDKRules::Make(nullptr));
    if (wanted(kSDKInternal)) sdkInternal_ = Keep(SDKInternal::Make(nullptr));
    if (wanted(kPaths)) paths_ = Keep(PathServices::Make(nullptr));
    if (wanted(kShortNames)) shortNames_ = Keep(TestSupport::FakeShortNames::Make(nullptr));
    if (wanted(kIds)) ids_ = Keep(IDs::Make(nullptr));
    if (wanted(kEvents)) events_ = Keep(Z::Events::Manager::Make(nullptr));
    if (wanted(kTime)) time_ = Keep(Z::Util::Time::Make(nullptr));
    // Has no Service value, so no test can leave it out.
    Keep(Z::SDK::GlobalObjectFactory::Make(nullptr));  // the images the image helper makes
    hub_ = Keep(Z::QB::OperationManager::Make(nullptr));
    ASSERT_NE(hub_, nullptr);
  }

  // Adds a handler object under its class id; the fixture keeps a reference.
  template <typename H>
  H* Add(const std::string& label) {
    // calls_ is shared by all handlers of a test, and the label is what tells their lines apart.
    return Keep(H::Make(nullptr, label, &calls_));
  }

  // The references an object holds beyond the fixture's own and the object manager's.
  static uint32_t ExtraReferences(Z::IObject* object) {
    // Release answers the count that remains: with 3 references, AddRef makes 4, Release gives
    // back 3, and minus 2 leaves 1 extra. The object has to be held by both the fixture and the
    // object manager, or the unsigned result wraps around.
    object->AddRef();
    return object->Release() - 2;
  }

  template <typename T>
  T* Keep(T* object) {
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_NE(object, nullptr);
    EXPECT_EQ(manager_->AddObject(object), 0u);
    // Keeps the reference that Make gave; the object manager holds one of its own.
    kept_.push_back(object);
    return object;
  }

  // None of these pointers owns anything by itself; the references are counted through kept_ and,
  // for the manager, released in TearDown.
  Z::ObjectManager* manager_ = nullptr;
  Z::QB::OperationManager* hub_ = nullptr;
  TestSupport::StandInSDK* sdk_ = nullptr;
  Designators* designators_ = nullptr;
  TestSupport::ProcessManagerStandIn* processes_ = nullptr;
  InternalProcesses* internal_ = nullptr;
  TestSupport::FakeSDKRules* rules_ = nullptr;
  SDKInternal* sdkInternal_ = nullptr;
  PathServices* paths_ = nullptr;
  TestSupport::FakeShortNames* shortNames_ = nullptr;
  IDs* ids_ = nullptr;
  Z::Events::Manager* events_ = nullptr;
  Z::Util::Time* time_ = nullptr;
  Calls calls_;

 private:
  // One entry for each successful or failed AddObject alike, so every object passed to Keep is
  // released exactly once.
  std::vector<Z::IObject*> kept_;
};

}  // namespace HubTests
