#include "SessionSteps.h"

#include <fstream>

#include "Host.h"
#include "diagnostics/ITimeTravel.h"
#include "policy/IAllRules.h"
#include "policy/ILayerRules.h"
#include "process/IManager.h"
#include "process/ISnapshot.h"
#include "storage/IPropsCache.h"

namespace DemoHost {
namespace {

constexpr const char* kSetup = "C:\\Users\\demo\\AppData\\Local\\Temp\\setup.exe";
constexpr const char* kTesterRule =
    "tester_type(filter)_class(1)_operation(1)_optype(pre)_actions(1_procmatch(true)_opmatch(true)";

// Without a driver no process reaches the table, which the operation hub fills; a host still
// takes snapshots of it and sets the mode in which processes' rule stores dump their rules.
bool AskProcessManager(Z::IObjectManager* manager) {
  Ref<Z::Process::IManager> processes(Z::GetInterface<Z::Process::IManager>(manager));
  if (processes.p == nullptr) return Step("process", "no process manager", 3);
  Ref<Z::Process::ISnapshot> snapshot(processes->SnapshotByPid(0, 0));
  const uint64_t count = snapshot.p != nullptr ? snapshot->Count() : 0;
  const uint32_t before = processes->GetU32Setting();
  uint32_t status = processes->SetU32Setting(1);
  const uint32_t set = processes->GetU32Setting();
  if (status == 0) status = processes->SetU32Setting(before);
  if (status == 0 && set != 1) status = 23;
  return Step("process",
              "a snapshot of the process table holds " + std::to_string(count) +
                  " processes (the operation hub, not built yet, reports them); the rule-dump mode went from " +
                  std::to_string(before) + " to " + std::to_string(set) + " and back",
              status);
}

// A process object as the hub would make it, evaluated against the policy: its rule store gets
// the rules that select it. Applying them needs the store bound to the rule providers, which the
// hub does as it makes the object. The recorder then keeps the whole policy and the process's
// properties and rule set for this session.
bool RecordSession(Z::IObjectManager* manager, Z::Debug::ITimeTravel* recorder) {
  Ref<Z::Policy::IAllRules> policy(Z::GetInterface<Z::Policy::IAllRules>(manager));
  Ref<Z::IObject> process(manager->CreateObject("Z.Image.Image"));
  Ref<Z::Props::IProps> props(Z::QueryInterface<Z::Props::IProps>(process.p));
  if (policy.p == nullptr || props.p == nullptr) return Step("recorder", "no policy store", 3);
  uint32_t status = props->SetString("file.path", kSetup);
  if (status == 0) status = props->SetUInt32("pid", 4242);
  if (status == 0) status = props->SetString("puid", "demo-4242");
  OneLevelTree tree(props.p);
  if (status == 0) status = policy->EvaluateProcess(true, process.p, &tree, false, false);
  if (status == 0) status = recorder->RecordPolicy(policy.p);
  if (status == 0) status = recorder->RecordProcessRules(process.p, u"start");
  return Step("recorder",
              std::string("the policy of all five layers, and ") + kSetup +
                  " with its properties and the rules the policy selects for it, recorded for this session in ztt.db",
              status);
}

// A recorder's cursor, closed whichever way the reading ends.
struct RecordingCursor {
  Z::Debug::ITimeTravel* recorder;
  Z::Debug::Cursor* cursor = nullptr;
  ~RecordingCursor() {
    if (cursor != nullptr) (void)recorder->CloseCursor(cursor);
  }
};

// What the recording holds, read back through the recorder's cursors once the shared writer
// has written it: the machines, this machine's sessions and the threads that recorded in this
// one.
bool ReadRecording(Z::IObjectManager* manager, Z::Debug::ITimeTravel* recorder, const std::string& machine,
                   const std::string& session) {
  constexpr uint32_t kEnd = 31;
  // One writer serves every store, and a flush of any of them writes all that is queued.
  Ref<Z::Props::IPropsCache> cache(Z::GetInterface<Z::Props::IPropsCache>(manager));
  uint32_t status = cache.p != nullptr ? cache->FlushAsyncOperations() : 3;
  bool machineFound = false, sessionFound = false;
  uint64_t sessions = 0, threads = 0;
  RecordingCursor machines{recorder};
  if (status == 0) status = recorder->OpenMachines(&machines.cursor);
  for (const char* uid = nullptr; status == 0 && (status = recorder->NextMachine(machines.cursor, &uid)) == 0;) {
    machineFound = machineFound || machine == uid;
  }
  if (status == kEnd) status = machineFound ? 0 : 3;
  RecordingCursor sessionRows{recorder};
  if (status == 0) status = recorder->OpenSessions(&sessionRows.cursor, machine.c_str());
  uint64_t time = 0;
  for (const char* uid = nullptr; status == 0 && (status = recorder->NextSession(sessionRows.cursor, &uid, &time)) == 0;
       ++sessions) {
    sessionFound = sessionFound || session == uid;
  }
  if (status == kEnd) status = sessionFound ? 0 : 3;
  RecordingCursor threadRows{recorder};
  if (status == 0) status = recorder->OpenThreads(&threadRows.cursor, session.c_str());
  uint32_t threadId = 0;
  for (const char* uid = nullptr;
       status == 0 && (status = recorder->NextThread(threadRows.cursor, &threadId, &uid)) == 0; ++threads) {
  }
  if (status == kEnd) status = threads != 0 ? 0 : 3;
  return Step("recorder",
              "read back from ztt.db: this machine " + std::string(machineFound ? "" : "not ") +
                  "among its machines, this session " + (sessionFound ? "" : "not ") + "among the machine's " +
                  std::to_string(sessions) + ", with " + std::to_string(threads) + " recording threads",
              status);
}

// The tester puts its test rule into the integrator layer; the layer takes rules only of
// providers it finds, and the rule's provider is the operation hub.
bool FindTesterRule(Z::IObjectManager* manager) {
  Ref<Z::Policy::IIntegratorRules> layer(Z::GetInterface<Z::Policy::IIntegratorRules>(manager));
  Ref<Z::IObject> tester(manager->GetObject("Z.Util.Tester"));
  if (layer.p == nullptr || tester.p == nullptr) return Step("tester", "no tester", 3);
  const bool held = LayerHolds(layer.p, kTesterRule);
  return Step("tester",
              std::string("started with the SDK, it logs every call-back it gets; its test rule ") + kTesterRule +
                  (held ? " is in the integrator layer" : " waits for the operation hub, its rules' provider"),
              0);
}

}  // namespace

bool RunSessionSteps(Z::IObjectManager* manager, const std::string& machine, const std::string& session) {
  bool ok = AskProcessManager(manager);
  Ref<Z::Debug::ITimeTravel> recorder(Z::GetInterface<Z::Debug::ITimeTravel>(manager));
  if (recorder.p == nullptr) {
    ok = Step("recorder", "no session recorder", 3) && ok;
  } else {
    ok = RecordSession(manager, recorder.p) && ok;
    ok = ReadRecording(manager, recorder.p, machine, session) && ok;
  }
  return FindTesterRule(manager) && ok;
}

// The tester logs at the information level each call-back it gets, the events of the bus among
// them.
bool ShowTesterLines(const std::string& logPath) {
  std::ifstream log(logPath);
  unsigned lines = 0;
  bool hello = false;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Z.Util.Tester") == std::string::npos || line.find("OnEvent") == std::string::npos) continue;
    ++lines;
    hello = hello || line.find("demo.hello") != std::string::npos;
  }
  return Step("tester",
              "the log holds " + std::to_string(lines) + " lines of its event call-back, " +
                  (hello ? "one for \"demo.hello\"" : "none for \"demo.hello\""),
              hello ? 0 : 3);
}

}  // namespace DemoHost
