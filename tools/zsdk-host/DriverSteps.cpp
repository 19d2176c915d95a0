/*
 * Plays a short story of process starts, a DLL load, file writes and a process stop through an
 * emulated driver, and checks that the verdict the driver received is the one the hub reported.
 * ScriptDriver leaves a script that makes the driver wait for rules; LoadStory then registers the
 * handlers and applies the policy, which sets the script going. ShowOperations waits for the
 * driver's verdict file and matches it by operation name, and the observer's events by operation
 * key. ShowEffects and ReplayVerdicts build on what that run leaves, so they come after it.
 */
#include "DriverSteps.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "DemoImage.h"
#include "FileSteps.h"
#include "Host.h"
#include "diagnostics/IFLTUMSIM.h"
#include "policy/ILayerRules.h"
#include "process/IHelper.h"
#include "process/ISnapshot.h"
#include "sdk/IEventManager.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"
#include "values/IValue.h"

namespace DemoHost {
namespace {

// The paths are all on drive C:, because Nt() cuts off the first two characters and
// PutExecutables() the first three without looking at them.
constexpr const char* kExplorer = "C:\\Windows\\explorer.exe";
constexpr const char* kHello = "C:\\Demo\\hello.exe";
constexpr const char* kNotepad = "C:\\Windows\\System32\\notepad.exe";
// Lies below a Temp folder so that the rule no-starts-from-temp matches its start.
constexpr const char* kSetup = "C:\\Users\\demo\\AppData\\Local\\Temp\\setup.exe";
constexpr const char* kHelper = "C:\\Demo\\Tools\\helper.dll";
// Levels must not be 0, since TrustOf() answers 0 for a process without one.
constexpr uint32_t kTrusted = 30;
constexpr uint32_t kDefaultLevel = 10;

// The host's policy: the process list denies starts from a Temp folder; the hub's rules send
// writes under C:\Demo\Protected to this host's filter handler and deny DLL loads from a Tools
// folder in test mode, which only reports.
constexpr const char* kStoryPolicy = R"({"plugins": [{"name": "Demo.Host", "rules": {"providers": [
  {"name": "Z.Process.WBList", "categories": [{"name": "starts", "priority": 1, "rules": [
    {"name": "no-starts-from-temp", "priority": 1, "mode": "production",
     "process_match": {"expr": "prop(\"file.path\") ### \"**\\\\Temp\\\\**\""}, "data": {"action": "deny"}}]}]},
  {"name": "Z.QB.OperationManager", "categories": [
    {"name": "files", "priority": 1, "rules": [
      {"name": "guard-protected", "priority": 1, "mode": "production", "process_match": {"expr": "true"},
       "data": {"type": "filter", "conditions": [
         {"name": "protected-writes", "operationclass_id": 1, "operation_id": 2, "operation_type": "pre",
          "actions": [2], "expr": "oprval(0) ### L\"C:\\\\Demo\\\\Protected\\\\**\"",
          "filter_name": "demo.protected"}]}}]},
    {"name": "images", "priority": 2, "rules": [
      {"name": "report-tool-dlls", "priority": 1, "mode": "test", "process_match": {"expr": "true"},
       "data": {"type": "rule", "conditions": [
         {"name": "tool-dll-loads", "operationclass_id": 8, "operation_id": 1, "operation_type": "pre",
          "actions": [1], "verdict_result": "deny", "expr": "oprval(10) ### L\"**\\\\Tools\\\\*.dll\""}]}}]}]}]}}]})";

// The NT form of a DOS path on drive C:.
std::string Nt(const std::string& device, const std::string& dos) { return device + dos.substr(2); }

// The last part of a path.
std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The fields are the name, the words for the report, the key and the script line. The key must be
// spelled as the observer spells it, and ShowOperations() reads the pid back out of it. Name
// hello, pid 1001 and creator 100 give the key "start 1001" and a line that begins "start
// name=hello pid=1001 creator=100". The name has to be one word and unique, because
// DriverVerdicts() files verdicts under the first word of a line.
ScriptedOperation Start(const std::string& device, const char* name, uint32_t pid, uint32_t creator,
                        const std::string& by, const char* image) {
  return {name, by + " starts " + image, "start " + std::to_string(pid),
          std::string("start name=") + name + " pid=" + std::to_string(pid) + " creator=" + std::to_string(creator) +
              " image=" + image + " nt=" + Nt(device, image) + " scanid=" + std::to_string(pid) + " trigger=2"};
}

// Class 1 and id 2 are the pair the condition protected-writes names, and v0 carries the path that
// its oprval(0) is matched against. The key keeps the DOS path here, whereas the DLL load in
// StoryOperations() uses the NT form.
ScriptedOperation Write(const char* name, uint32_t pid, const std::string& by, const char* path) {
  return {name, by + " writes " + path, "op 1/2 " + std::to_string(pid) + " " + path,
          std::string("op name=") + name + " class=1 id=2 pid=" + std::to_string(pid) +
              " actions=2 trigger=2 v0=wstr:" + path};
}

// The story's executables, so that the kit's providers describe real files as the processes
// start.
bool PutExecutables(const std::string& driveFolder) {
  struct Image {
    const char* path;
    uint16_t kind;
    const char16_t* description;
    const char16_t* publisher;
  };
  const Image images[] = {
      {kExplorer, kExecutable, u"Demo shell", u"Contoso"},
      {kNotepad, kExecutable, u"Demo editor", u"Contoso"},
      {kSetup, kExecutable, u"Demo download", u"Unknown"},
  };
  // The system's catalog folder, which the certificate provider reads in the background.
  std::error_code error;
  std::filesystem::create_directories(
      std::filesystem::u8path(driveFolder) / "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}", error);
  bool ok = !error;
  for (const Image& image : images) {
    // C:\Windows\explorer.exe becomes Windows/explorer.exe, a path below the folder that stands
    // for the drive.
    std::string relative = std::string(image.path).substr(3);
    for (char& c : relative) c = c == '\\' ? '/' : c;
    // PutFile stands first so that an earlier failure does not stop the remaining images from
    // being written.
    ok = PutFile(std::filesystem::u8path(driveFolder) / std::filesystem::u8path(relative),
                 DemoImage(image.kind, {1, 0, 0, 0, image.description, u"zsdk demo", image.publisher})) &&
         ok;
  }
  return ok;
}

// A process's property through the process manager's look-up, or the fallback.
template <typename Read>
auto WithProcess(Z::Process::IHelper* helper, uint32_t pid, Read read, decltype(read(nullptr)) fallback) {
  // The fallback stays when the look-up does not reach a process or the process offers no
  // properties, which is why the status can be ignored. The type comes from read(nullptr), which
  // is not run but must compile.
  auto value = fallback;
  (void)helper->WithReaderByPid(
      pid,
      [&](Z::IObject* process, uint64_t) -> uint32_t {
        Ref<Z::Props::IProps> props(Z::QueryInterface<Z::Props::IProps>(process));
        if (props.p != nullptr) value = read(props.p);
        return 0;
      },
      0);
  return value;
}

std::string PathOf(Z::Process::IHelper* helper, uint32_t pid) {
  return WithProcess(
      helper, pid, [](Z::Props::IProps* props) { return props != nullptr ? TextProp(props, "file.path") : ""; },
      std::string());
}

// 0 means that the process, its properties or its level was not found.
uint32_t TrustOf(Z::Process::IHelper* helper, uint32_t pid) {
  return WithProcess(
      helper, pid,
      [](Z::Props::IProps* props) { return props != nullptr ? props->GetUInt32("trust_level", nullptr, 0) : 0u; }, 0u);
}

// The decisive verdict item of an operation, as the driver picks it: the first that denies in
// production, else the first that something decided, else the first.
const Decision* Decisive(const Seen& seen) {
  // Result 2 is a deny and mode 1 is test mode, so this pass takes only a deny that is enforced,
  // even when other items come before it.
  for (const Decision& d : seen.verdicts) {
    if (d.result == 2 && d.mode != 1) return &d;
  }
  // Here a deny in test mode can be chosen: if it comes first and an allow with a type other than
  // 0 follows, the deny is returned and Outcome() words it as allowed.
  for (const Decision& d : seen.verdicts) {
    if (d.type != 0) return &d;
  }
  // Null stands for an event without verdict items. Otherwise the pointer leads into
  // `seen.verdicts` and is good only as long as that vector is left alone.
  return seen.verdicts.empty() ? nullptr : &seen.verdicts.front();
}

// The first word of the verdict line of a step, by the step's name: "allowed", "denied",
// "delivered" or "failed:...".
std::map<std::string, std::string> DriverVerdicts(const std::string& text) {
  std::map<std::string, std::string> verdicts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, verdict;
    // Lines with fewer than two words are passed over, and a repeated name keeps its last verdict.
    // The closing "end" line may land in the map too, which does no harm because no operation has
    // that name.
    if (words >> name >> verdict) verdicts[name] = verdict;
  }
  return verdicts;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The verdicts, once the driver has played the whole script; empty after a minute.
std::string WaitForScript(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    const std::string text = ReadFile(path);
    // The mark counts only at the start of a line, so a half-written file or a word that merely
    // ends in "end" is not taken for the finish.
    if (text.rfind("end ", 0) == 0 || text.find("\nend ") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::string();
}

// The observer's events once it holds one of every operation, or after ten seconds: the hub
// reports a notification on a pool of its own, after the driver has delivered it.
std::map<std::string, Seen> AllSeen(Observer* observer, const std::vector<ScriptedOperation>& operations) {
  std::map<std::string, Seen> events;
  for (int i = 0; i < 100; ++i) {
    // Takes the whole set anew each round. After the last round the events go back as they are, so
    // callers must expect keys that are not there.
    events = observer->Events();
    bool all = true;
    for (const ScriptedOperation& operation : operations) all = all && events.count(operation.key) != 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return events;
}

}  // namespace

// Parents come before their children: explorer.exe (100) starts hello.exe (1001), which starts
// notepad.exe (1002) and setup.exe (1003). ShowEffects() looks up 1001 and 1002 by number, so the
// pids here and there must change together. One write goes below C:\Demo\Protected and one does
// not, which lets ShowEffects() expect exactly one call of the filter handler.
std::vector<ScriptedOperation> StoryOperations(const std::string& device) {
  return {
      Start(device, "explorer", 100, 4, "the system", kExplorer),
      Start(device, "hello", 1001, 100, "explorer.exe", kHello),
      Start(device, "notepad", 1002, 1001, "hello.exe", kNotepad),
      Start(device, "setup", 1003, 1001, "hello.exe", kSetup),
      {"helper", std::string("hello.exe loads ") + kHelper, "load 1001 " + Nt(device, kHelper),
       "op name=helper class=8 id=1 pid=1001 actions=1 trigger=2 v10=wstr:" + Nt(device, kHelper) +
           " v2=u32:2 v3=u32:7"},
      Write("protected", 1002, "notepad.exe", "C:\\Demo\\Protected\\plan.txt"),
      Write("notes", 1002, "notepad.exe", "C:\\Demo\\notes.txt"),
      {"setup-stop", "setup.exe, which never ran, stops", "stop 1003", "stop name=setup-stop pid=1003 trigger=2"},
  };
}

bool ScriptDriver(const DriverScript& files, const std::string& device, const std::string& driveFolder) {
  std::string script =
      "# What the emulated driver reports for the zsdk demo, once the host's policy is in force.\n"
      "wait rules\n";
  for (const ScriptedOperation& operation : StoryOperations(device)) script += operation.line + "\n";
  // The verdicts of an earlier run must go first: their "end" line would satisfy WaitForScript()
  // at once.
  std::remove(files.verdicts.c_str());
  std::ofstream out(files.script, std::ios::binary | std::ios::trunc);
  out << script;
  // Flushing before the test brings out write errors that buffering would hide. The images may
  // follow the script, since the driver is told to wait for rules and those come with LoadStory().
  const bool written = static_cast<bool>(out.flush()) && PutExecutables(driveFolder);
  return Step("driver",
              "the emulated driver will play " + std::to_string(StoryOperations(device).size()) + " operations from " +
                  files.script + " once the kit's policy is in force",
              written ? 0 : 13);
}

// The caller owns the object returned and gets null when any step failed. Each step runs only
// while the status is 0, so the report carries the first failure.
Z::IObject* ConfiguredTrustLevels(Z::GetObjectFn getObject, const std::string& rulesFile, bool show) {
  Z::IObject* object = getObject("Z.TrustLevel.Manager");
  auto* levels = Z::QueryInterface<Z::TrustLevels::IManager>(object);
  // What a level's rules add to a process: nothing more here.
  const char* rules = rulesFile.c_str();
  uint32_t status = levels == nullptr ? 3 : PutFile(std::filesystem::u8path(rulesFile), R"({"plugins": []})") ? 0 : 13;
  // The expression "true" covers every process, so hello.exe fits both levels; ShowEffects()
  // expects it at 30.
  if (status == 0) status = levels->AddTrustLevel(kDefaultLevel, "true", rules);
  if (status == 0) {
    // hello.exe matches because its parent's path ends in \explorer.exe; notepad.exe has hello.exe
    // as its parent and does not.
    status = levels->AddTrustLevel(kTrusted, "prop(\"parent.file.path\") ### \"**\\\\explorer.exe\"", rules);
  }
  if (status == 0) status = levels->SetDefaultTrustLevel(kDefaultLevel);
  // A filter handler of process starts, reached through the creator's block, gives a new
  // process its level.
  if (status == 0) status = levels->AddHandler("internal.process_start", "true", 2, 2, 1, 1, 1, "true", 0, object);
  if (levels != nullptr) levels->Release();
  if (status != 0 && object != nullptr) {
    object->Release();
    object = nullptr;
  }
  if (show || status != 0) {
    Step("trust",
         "this host's trust-level manager gives processes that explorer.exe starts level " + std::to_string(kTrusted) +
             ", the others level " + std::to_string(kDefaultLevel),
         status);
  }
  return object;
}

bool RecordSession(Z::IObjectManager* manager, Observer* observer) {
  Ref<Z::IObject> object(manager->GetObject("Z.Debug.TimeTravel"));
  Ref<Z::Debug::ITimeTravel> recorder(Z::QueryInterface<Z::Debug::ITimeTravel>(object.p));
  if (recorder.p == nullptr) return Step("recorder", "no session recorder", 3);
  // The observer has the recorder from this call on, and ReplayVerdicts() can replay only what was
  // recorded, so this belongs before the policy sets the driver's script going.
  observer->RecordInto(recorder.p);
  return Step("recorder",
              "this host's observer, which offers \"Z.Debug.IManager\" as the kit leaves to hosts, records the "
              "session into ztt.db through \"Z.Debug.TimeTravel\": each operation as the driver sent it, each "
              "policy the kit applies",
              0);
}

bool LoadStory(Z::IObjectManager* manager, Z::SDK::ISDK* sdk, bool show) {
  Ref<Z::Events::IManager> bus(Z::GetInterface<Z::Events::IManager>(manager));
  Ref<Z::Policy::IIntegratorRules> layer(Z::GetInterface<Z::Policy::IIntegratorRules>(manager));
  Ref<Z::IValue> policy(Create<Z::IValue>(manager, "Z.Value"));
  if (bus.p == nullptr || layer.p == nullptr || policy.p == nullptr) return Step("policy", "no policy store", 3);
  // The handlers register before the policy is applied, because applying it starts the script and
  // the rule guard-protected then sends a write to the filter by name.
  uint32_t status = sdk->RegisterFilterHandler(Observer::kClassId, Observer::kFilterName);
  if (status == 0) status = bus->Register(Observer::kClassId, 0xFFFFFFFFu, "*#*");
  if (status != 0) return Step("policy", "this host's handlers could not register", status);
  status = policy->ReadJSONText(kStoryPolicy);
  if (status == 0) status = layer->SetRules(policy.p);
  if (status == 0) status = layer->ApplyRules(true, true);
  if (!show || status != 0) return status == 0 || Step("policy", "the story's policy did not load", status);

  const auto rule = [&](const char* name, const std::string& what) {
    // Looks the name up in the layer, so the line fails when the rule is not there. The names must
    // be spelled as in kStoryPolicy.
    return Step("policy", what + " (rule \"" + name + "\")", LayerHolds(layer.p, name) ? 0 : 3);
  };
  bool ok = rule("no-starts-from-temp", "the allow/deny list of process starts denies those from a Temp folder");
  ok = rule("guard-protected", "writes under C:\\Demo\\Protected go to this host's filter handler \"" +
                                   std::string(Observer::kFilterName) + "\", which denies them") &&
       ok;
  ok = rule("report-tool-dlls", "DLL loads from a Tools folder meet a deny in test mode, which only reports") && ok;
  return Step("policy", "loaded into the integrator layer and applied: the kit sends the driver its rules", 0) && ok;
}

// The first word must stay "delivered", "denied" or "allowed", because ShowOperations() compares
// it with the driver's; ReplayVerdicts() compares the whole text. An item of type 1 with result 2,
// mode 1 and rule report-tool-dlls is worded as allowed, with the note that the rule denies it in
// test mode.
std::string Outcome(const Seen& seen) {
  const Decision* decisive = Decisive(seen);
  if (decisive == nullptr) return "delivered, nothing to decide";
  const bool denied = decisive->result == 2 && decisive->mode != 1;
  std::string words = denied ? "denied" : "allowed";
  if (decisive->type == 0) return words + ", nothing decided";
  if (decisive->type == 1) {
    if (decisive->mode == 1)
      return words + ": rule \"" + decisive->rule + "\" denies it in test mode, which only reports";
    return words + " by rule \"" + decisive->rule + "\"";
  }
  // A condition number other than 0 means that a rule's condition passed the operation to a
  // handler; with 0 the decision came from the process list itself.
  if (decisive->condition != 0) {
    return words + " by this host's filter handler " + decisive->decider + ", to which rule \"" + decisive->rule +
           "\" sent it";
  }
  return words + " by the allow/deny list " + decisive->decider;
}

bool ShowOperations(Z::IObjectManager* manager, Observer* observer, const DriverScript& files,
                    const std::vector<ScriptedOperation>& operations) {
  // The driver's file is awaited first and the events after it, because the hub may report a
  // notification later than the driver has finished.
  const std::string text = WaitForScript(files.verdicts);
  if (text.empty()) return Step("operation", "the driver did not end its script within a minute", 23);
  const std::map<std::string, std::string> driver = DriverVerdicts(text);
  const std::map<std::string, Seen> events = AllSeen(observer, operations);
  Ref<Z::Process::IHelper> helper(Z::GetInterface<Z::Process::IHelper>(manager));
  bool ok = true;
  for (const ScriptedOperation& operation : operations) {
    const auto seen = events.find(operation.key);
    const auto received = driver.find(operation.name);
    if (seen == events.end() || received == driver.end()) {
      ok = Step("operation", operation.says + ": no verdict", 3) && ok;
      continue;
    }
    std::string line = operation.says + ": " + Outcome(seen->second);
    // The hub's verdict is what the driver received.
    const bool same = Outcome(seen->second).rfind(received->second, 0) == 0;
    if (!same) line += "; the driver received " + received->second;
    // Only starts are asked for a level, so the stop of 1003 is left out. "start " is six
    // characters long, and the rest of "start 1001" is the pid.
    if (operation.key.rfind("start ", 0) == 0 && helper.p != nullptr) {
      const uint32_t level = TrustOf(helper.p, static_cast<uint32_t>(std::stoul(operation.key.substr(6))));
      if (level != 0) line += "; trust level " + std::to_string(level);
    }
    ok = Step("operation", line, same ? 0 : 23) && ok;
  }
  return ok;
}

bool ShowEffects(Z::IObjectManager* manager, Observer* observer, const std::vector<ScriptedOperation>& operations) {
  Ref<Z::Process::IHelper> helper(Z::GetInterface<Z::Process::IHelper>(manager));
  if (helper.p == nullptr) return Step("effects", "no process manager", 3);
  Ref<Z::Process::ISnapshot> snapshot(helper->SnapshotByPid(0, 0));
  std::string table;
  const uint64_t count = snapshot.p != nullptr ? snapshot->Count() : 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Z::Process::SnapshotEntry* entry = snapshot->Get(i);
    table += std::string(table.empty() ? "" : ", ") + FileName(Utf8(entry->path)) + " (" + std::to_string(entry->pid) +
             (entry->active ? "" : ", ended") + ")";
  }
  bool ok =
      Step("effects", "the process table holds " + std::to_string(count) + " processes: " + table, count != 0 ? 0 : 3);

  std::string ancestry = PathOf(helper.p, 1002);
  for (uint32_t pid = 1002;;) {
    // Reset each round, so that a process whose parent cannot be reached, or whose parent has no
    // properties, leaves 0 and ends the walk.
    uint32_t parent = 0;
    (void)helper->WithParentReaderByPid(
        pid,
        [&](Z::IObject* process, uint64_t) -> uint32_t {
          Ref<Z::Props::IProps> props(Z::QueryInterface<Z::Props::IProps>(process));
          if (props.p == nullptr) return 0;
          parent = props->GetUInt32("pid", nullptr, 0);
          ancestry += ", started by " + TextProp(props.p, "file.path");
          return 0;
        },
        0);
    // The second test stops at a process that names itself as its parent. Otherwise the walk
    // climbs from 1002 to 1001 to 100, and on for as long as a parent is found.
    if (parent == 0 || parent == pid) break;
    pid = parent;
  }
  ok = Step("effects", "notepad.exe's ancestry: " + ancestry, ancestry.find(kExplorer) != std::string::npos ? 0 : 3) &&
       ok;

  const uint32_t hello = TrustOf(helper.p, 1001);
  const uint32_t notepad = TrustOf(helper.p, 1002);
  ok = Step("effects",
            "trust levels: hello.exe holds level " + std::to_string(hello) +
                " (explorer.exe started it), notepad.exe level " + std::to_string(notepad) + " (the default)",
            hello == kTrusted && notepad == kDefaultLevel ? 0 : 23) &&
       ok;

  std::map<std::string, unsigned> names;
  for (const auto& entry : observer->Events()) ++names[entry.second.event];
  std::string received;
  for (const auto& name : names) {
    received += std::string(received.empty() ? "" : ", ") + name.first + " " + std::to_string(name.second);
  }
  const std::vector<std::string> asked = observer->Asked();
  std::string about;
  for (const std::string& key : asked) {
    for (const ScriptedOperation& operation : operations) {
      if (operation.key == key) about += (about.empty() ? "" : ", ") + operation.says;
    }
  }
  ok = Step("effects",
            "this host's filter handler was asked " +
                std::string(asked.size() == 1 ? "once" : std::to_string(asked.size()) + " times") + ", about " + about +
                ", and denied; its event handler received " + received,
            asked.size() == 1 ? 0 : 23) &&
       ok;

  const std::map<uint32_t, Block> blocks = observer->Blocks();
  const auto block = blocks.find(1002);
  if (block == blocks.end()) return Step("effects", "the kit sent the driver no policy block for notepad.exe", 3);
  // Room for eight hex digits and the closing null: a key of 0x1A2B prints as 00001A2B.
  char key[16];
  std::snprintf(key, sizeof key, "%08X", block->second.key);
  return Step("effects",
              "the driver holds for notepad.exe a policy block of " + std::to_string(block->second.size) +
                  " bytes with content key " + key + ", of the blocks the kit sent for " +
                  std::to_string(blocks.size()) + " processes",
              0) &&
         ok;
}

// Names the same steps the full story would report and answers true, so that a system without the
// driver does not count as a failure.
bool SkipStory() {
  Skipped("driver",
          "this system's Filter Manager reaches no driver of the kit (under Wine it is a stub), and the "
          "emulated driver is the Linux library's");
  Skipped("policy", "the story's policy decides operations that only a driver reports");
  Skipped("operation", "no driver reports process starts, a DLL load, file writes or a process stop here");
  Skipped("effects", "no operations, so no process table, trust levels, handler calls or policy blocks of theirs");
  return true;
}

// `before` holds the live run's events. By the time of this call the observer must no longer hold
// that run's counts or events: the old count would end the wait below at once, and old events
// would be taken for replayed ones.
bool ReplayVerdicts(Z::IObjectManager* manager, Observer* observer, const std::string& session,
                    const std::map<std::string, Seen>& before, unsigned recorded,
                    const std::vector<ScriptedOperation>& operations) {
  Ref<Z::IObject> object(manager->GetObject("Z.QB.FLTUMSIM"));
  Ref<Z::QB::IFLTUMSIM> simulator(Z::QueryInterface<Z::QB::IFLTUMSIM>(object.p));
  if (simulator.p == nullptr) return Step("replay", "no driver simulator", 3);
  uint32_t status = simulator->Run(session.c_str(), 1);
  // The replay runs in the background, in recorded time; the hub hands the host's debug hook
  // every operation it replays.
  const auto replayed = [observer] {
    const Counts counts = observer->Counted();
    return counts.filters + counts.notifications;
  };
  for (int i = 0; status == 0 && i < 600 && replayed() < recorded; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Fewer operations than recorded after about a minute count as a failure, but the comparison
  // still runs to show which ones did not come.
  if (status == 0 && replayed() < recorded) status = 23;
  const std::map<std::string, Seen> after = AllSeen(observer, operations);
  unsigned same = 0;
  std::string differ;
  for (const ScriptedOperation& operation : operations) {
    const auto first = before.find(operation.key);
    const auto again = after.find(operation.key);
    if (first == before.end()) continue;
    // Equal text means the same verdict, rule and decider, not only the same first word.
    if (again != after.end() && Outcome(again->second) == Outcome(first->second)) {
      ++same;
    } else {
      differ += "; " + operation.says + ": " + (again != after.end() ? Outcome(again->second) : "not replayed");
    }
  }
  // Keeps an earlier failure status and turns only a success into 23.
  if (status == 0 && !differ.empty()) status = 23;
  return Step("replay",
              "the driver simulator replayed the " + std::to_string(replayed()) + " operations of session " + session +
                  " from ztt.db into the hub, which decided " + std::to_string(same) + " of the story's " +
                  std::to_string(operations.size()) + " as before, by the same deciders" + differ,
              status);
}

}  // namespace DemoHost
