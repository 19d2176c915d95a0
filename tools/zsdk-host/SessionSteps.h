// The steps about the session: what the process manager answers without a driver, the session
// recorder with what it read back, and the tester plug-in, whose lines the log holds once the
// SDK has stopped.
#pragma once
#include <string>

#include "sdk/IObjectManager.h"

namespace DemoHost {

// The machine and session ids are the SDK's, which the recording must hold; the JSON-dump
// recorder writes into the kit's folder.
bool RunSessionSteps(Z::IObjectManager* manager, const std::string& machine, const std::string& session,
                     const std::string& kitFolder);

// After the stop, once logging has ended: the tester's lines in the log.
bool ShowTesterLines(const std::string& logPath);

}  // namespace DemoHost
