// The story of the demo: the driver reports what processes do, a policy decides, and the host
// shows the verdicts, what they left behind and, from the recording, the same verdicts again.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "Observer.h"
#include "process/ITrustLevelManager.h"
#include "sdk/Entry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"

namespace DemoHost {

// One operation the emulated driver reports, as this host scripts it.
struct ScriptedOperation {
  std::string name;  // the step's name in the script and its verdicts
  std::string says;  // what happens, in words
  std::string key;   // the operation as OperationKey names it
  std::string line;  // the script's line
};

// Where the emulated driver finds the script and writes its verdicts.
struct DriverScript {
  std::string script;
  std::string verdicts;
};

// The operations of the story on drive C:, which the driver names by its device `device`.
std::vector<ScriptedOperation> StoryOperations(const std::string& device);

// Writes the script and the story's executables on drive C: (backed by `driveFolder`), before
// the kit is loaded; the host then names both files in the driver's settings.
bool ScriptDriver(const DriverScript& files, const std::string& device, const std::string& driveFolder);

// The trust levels of the story, given to a new trust-level manager before a start, their
// rules in a file the host writes. Made with the library's entry; null (with the failure
// shown) when it cannot be configured.
Z::IObject* ConfiguredTrustLevels(Z::GetObjectFn getObject, const std::string& rulesFile, bool show);

// Once the SDK has started: the observer records the session through "Z.Debug.TimeTravel".
bool RecordSession(Z::IObjectManager* manager, Observer* observer);
// The policy and this host's handlers; shown rule by rule when `show` says so.
bool LoadStory(Z::IObjectManager* manager, Z::SDK::ISDK* sdk, bool show);
// Waits for the script's end and shows each operation's verdict, who decided, and what the
// operations left: the process table, the trust levels, what the host's handlers heard and the
// blocks the driver holds.
bool ShowOperations(Z::IObjectManager* manager, Observer* observer, const DriverScript& files,
                    const std::vector<ScriptedOperation>& operations);
bool ShowEffects(Z::IObjectManager* manager, Observer* observer, const std::vector<ScriptedOperation>& operations);
// Where no driver reports operations, each step of the story says so.
bool SkipStory();

// Has the driver simulator replay the recorded session into the hub, waits for as many
// operations as were recorded, and shows whether each got the verdict it got from the driver.
bool ReplayVerdicts(Z::IObjectManager* manager, Observer* observer, const std::string& session,
                    const std::map<std::string, Seen>& before, unsigned recorded,
                    const std::vector<ScriptedOperation>& operations);

// What an operation came to, in words: its verdict and who decided.
std::string Outcome(const Seen& seen);

}  // namespace DemoHost
