#include "platform/Locale.h"

namespace Platform {

uint16_t GetSystemDefaultUILanguage() { return 0x0409; }

uint32_t GetACP() { return 1252; }

}  // namespace Platform
