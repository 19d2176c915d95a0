#include "SessionSteps.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Host.h"
#include "diagnostics/ITimeTravel.h"
#include "policy/IAllRules.h"
#include "policy/ILayerRules.h"
#include "storage/IPropsCache.h"

namespace DemoHost {
namespace {

constexpr const char* kSetup = "C:\\Users\\demo\\AppData\\Local\\Temp\\setup.exe";
constexpr const char* kTesterRule =
    "tester_type(filter)_class(1)_operation(1)_optype(pre)_actions(1_procmatch(true)_opmatch(true)";

// A process object as the hub would make it, evaluated against the policy: its rule store gets
// the rules that select it. Applying them needs the store bound to the rule providers, which the
// hub does as it makes the object.
struct SetupProcess {
  Ref<Z::IObject> object;
  Ref<Z::Props::IProps> props;
  uint32_t status = 3;

  explicit SetupProcess(Z::IObjectManager* manager)
      : object(manager->CreateObject("Z.Image.Image")), props(Z::QueryInterface<Z::Props::IProps>(object.p)) {
    Ref<Z::Policy::IAllRules> policy(Z::GetInterface<Z::Policy::IAllRules>(manager));
    if (props.p == nullptr || policy.p == nullptr) return;
    status = props->SetString("file.path", kSetup);
    if (status == 0) status = props->SetUInt32("pid", 4242);
    if (status == 0) status = props->SetString("puid", "demo-4242");
    OneLevelTree tree(props.p);
    if (status == 0) status = policy->EvaluateProcess(true, object.p, &tree, false, false);
  }
};

// What the observer recorded of the driver and of the policies the kit applied; where it
// recorded nothing, the host records the whole policy itself. Nothing is recorded after the
// driver's last operation, so that a replay ends with it.
bool RecordSession(Z::IObjectManager* manager, Z::Debug::ITimeTravel* recorder, Observer* observer) {
  const Counts counts = observer->Counted();
  if (counts.recorded != 0) {
    return Step("recorder",
                "ztt.db holds this session: " + std::to_string(counts.recorded) + " operations the driver reported and " +
                    std::to_string(counts.policies) + (counts.policies == 1 ? " policy" : " policies") +
                    " the kit applied, as this host's observer recorded them",
                0);
  }
  Ref<Z::Policy::IAllRules> policy(Z::GetInterface<Z::Policy::IAllRules>(manager));
  if (policy.p == nullptr) return Step("recorder", "no policy store", 3);
  return Step("recorder",
              "ztt.db holds this session: no driver's operations, and all five policy layers as the host recorded them",
              recorder->RecordPolicy(policy.p));
}

// The files under a folder of the dump, at any depth, written since `since`.
size_t FilesUnder(const std::filesystem::path& folder, std::filesystem::file_time_type since) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && it->last_write_time(error) >= since) ++count;
  }
  return count;
}

// The JSON-dump recorder writes each item as a file named by its MD5 under the kit's folder
// (here the data folder too), and has them all written when the recording closes.
bool DumpSession(Z::IObjectManager* manager, const SetupProcess& setup, const std::string& kitFolder) {
  Ref<Z::IObject> object(manager->GetObject("Z.Debug.OstrelTravel"));
  Ref<Z::Debug::ITimeTravel> dumper(Z::QueryInterface<Z::Debug::ITimeTravel>(object.p));
  Ref<Z::Policy::IAllRules> policy(Z::GetInterface<Z::Policy::IAllRules>(manager));
  if (dumper.p == nullptr || policy.p == nullptr) return Step("recorder", "no JSON-dump recorder", 3);
  // A file system keeps times more coarsely than the clock reads them.
  const auto since = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
  uint32_t status = setup.status;
  if (status == 0) status = dumper->OpenRecording();
  if (status == 0) status = dumper->RecordPolicy(policy.p);
  if (status == 0) status = dumper->RecordProcessRules(setup.object.p, u"start");
  const uint32_t closed = dumper->CloseRecording();
  if (status == 0) status = closed;
  const std::filesystem::path folder = std::filesystem::u8path(kitFolder);
  const size_t policies = FilesUnder(folder / "zsdk_policies", since);
  const size_t processes = FilesUnder(folder / "zsdk_processes", since);
  if (status == 0 && (policies == 0 || processes == 0)) status = 3;
  return Step("recorder",
              "the JSON-dump recorder wrote the same as files named by their MD5: " + std::to_string(policies) +
                  " under zsdk_policies and " + std::to_string(processes) + " under zsdk_processes beside the kit",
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

}  // namespace

// The tester puts its test rule into the integrator layer at its start.
bool FindTesterRule(Z::IObjectManager* manager) {
  Ref<Z::Policy::IIntegratorRules> layer(Z::GetInterface<Z::Policy::IIntegratorRules>(manager));
  Ref<Z::IObject> tester(manager->GetObject("Z.Util.Tester"));
  if (layer.p == nullptr || tester.p == nullptr) return Step("tester", "no tester", 3);
  return Step("tester",
              std::string("it logs every call-back it gets; its test rule ") + kTesterRule +
                  " is in the integrator layer",
              LayerHolds(layer.p, kTesterRule) ? 0 : 3);
}

bool RunSessionSteps(Z::IObjectManager* manager, const std::string& machine, const std::string& session,
                     const std::string& kitFolder, Observer* observer) {
  bool ok = true;
  Ref<Z::IObject> object(manager->GetObject("Z.Debug.TimeTravel"));
  Ref<Z::Debug::ITimeTravel> recorder(Z::QueryInterface<Z::Debug::ITimeTravel>(object.p));
  if (recorder.p == nullptr) {
    ok = Step("recorder", "no session recorder", 3);
  } else {
    ok = RecordSession(manager, recorder.p, observer) && ok;
    ok = ReadRecording(manager, recorder.p, machine, session) && ok;
  }
  return DumpSession(manager, SetupProcess(manager), kitFolder) && ok;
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
