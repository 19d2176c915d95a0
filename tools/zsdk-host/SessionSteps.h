// The steps about the session: what the process manager answers without a driver, the session
// recorder, and the tester plug-in; and what the recording and the log hold once the SDK has
// stopped.
#pragma once
#include <string>

#include "sdk/IObjectManager.h"

namespace DemoHost {

bool RunSessionSteps(Z::IObjectManager* manager);

// After the stop, which writes what was queued: the recording in the data folder, and the
// tester's lines in the log.
bool ShowRecording(const std::string& dataFolder, const std::string& sessionId);
bool ShowTesterLines(const std::string& logPath);

}  // namespace DemoHost
