// The steps about files: the demo's files on its volume, their facts from the kit's property
// providers, the SDK's file hash, the property cache and a background walk of the file cache.
#pragma once
#include <filesystem>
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

// Writes a file unless it holds these bytes already, so that what the kit cached of it in an
// earlier run stays valid.
bool PutFile(const std::filesystem::path& path, const std::string& bytes);

bool RunFileSteps(Z::IObjectManager* manager, Z::SDK::ISDK* sdk, const DemoFolder& folder);

}  // namespace DemoHost
