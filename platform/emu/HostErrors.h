#pragma once
#include <cstdint>
#include <string>

// Host errno values as the Windows error numbers that the kit's messages carry.
namespace Platform::Emu {

// ENOENT is refined with the path: 3 when a parent folder is missing, else 2.
uint32_t WindowsErrorFromErrno(int error, const std::string& path = std::string());

// The folder part of a host path ("." when there is none).
std::string ParentFolder(const std::string& path);

}  // namespace Platform::Emu
