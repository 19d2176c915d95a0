// The steps about the session: what the process manager answers without a driver, the session
// recorder, and the tester plug-in; and what the recording and the log hold once the SDK has
// stopped.
#pragma once
#include <string>

#include "sdk/IObjectManager.h"

namespace DemoHost {

// `puid` names the process the recorder records; unique to this run.
bool RunSessionSteps(Z::IObjectManager* manager, const std::string& puid);

// After the stop, which writes what was queued: the recording in the data folder, and the
// tester's lines in the log.
bool ShowRecording(const std::string& dataFolder, const std::string& sessionId, const std::string& puid);
bool ShowTesterLines(const std::string& logPath);

}  // namespace DemoHost
