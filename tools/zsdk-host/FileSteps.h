// The steps about files: the demo's files on its volume, their facts from the kit's property
// providers, the SDK's file hash, the property cache and a background walk of the file cache.
#pragma once
#include <string>

#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"

namespace DemoHost {

// Where the demo keeps its files: the folder as the kit sees it (a DOS path) and as this host
// writes to it.
struct DemoFolder {
  std::string dos;
  std::string host;
};

bool RunFileSteps(Z::IObjectManager* manager, Z::SDK::ISDK* sdk, const DemoFolder& folder);

}  // namespace DemoHost
