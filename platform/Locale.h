#pragma once
#include <cstdint>

// The system's language and code page as the kit asks for them. The emulated system is an
// English one with the Western code page.
namespace Platform {

// 0x0409.
uint16_t GetSystemDefaultUILanguage();
// 1252.
uint32_t GetACP();

}  // namespace Platform
