// The steps about the session: the session recorder with what it read back, the JSON-dump
// recorder, and the tester plug-in, whose lines the log holds once the SDK has stopped.
#pragma once
#include <string>

#include "Observer.h"
#include "sdk/IObjectManager.h"

namespace DemoHost {

// The tester's test rule, as the SDK started it.
bool FindTesterRule(Z::IObjectManager* manager);

// The machine and session ids are the SDK's, which the recording must hold; the JSON-dump
// recorder writes into the kit's folder. The observer tells what it recorded of the driver.
bool RunSessionSteps(Z::IObjectManager* manager, const std::string& machine, const std::string& session,
                     const std::string& kitFolder, Observer* observer);

// After the stop, once logging has ended: the tester's lines in the log.
bool ShowTesterLines(const std::string& logPath);

}  // namespace DemoHost
