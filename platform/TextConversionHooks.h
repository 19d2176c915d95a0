#pragma once
#include <cstdint>

// The test hook of the text conversions (platform/TextConversion.h), which both backends ask
// before converting.
namespace Platform::TestHooks {

// True when this call is to fail; the error is set then.
bool TextConversionFails();

}  // namespace Platform::TestHooks
