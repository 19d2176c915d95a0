// The small executable images the demo puts on its volume, written by the host itself so that
// the kit's providers have real images to describe.
#pragma once
#include <cstdint>
#include <string>

namespace DemoHost {

// What a demo image's version resource says.
struct VersionFacts {
  uint16_t major, minor, build, revision;
  std::u16string description;
  std::u16string product;
  std::u16string publisher;
};

inline constexpr uint16_t kExecutable = 0x0022;  // an executable image, large-address aware
inline constexpr uint16_t kDll = 0x2022;

// A 64-bit image with the given characteristics and one resource section that holds its version
// resource (US English, Unicode).
std::string DemoImage(uint16_t characteristics, const VersionFacts& version);

}  // namespace DemoHost
