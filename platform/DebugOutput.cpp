/*
 * Forwards debugger text to one shared sink, where a capture registers itself for exactly its own
 * lifetime.
 */
#include "platform/DebugOutput.h"

#include "platform/emu/DebugSink.h"

namespace Platform {

void OutputDebugStringW(const char16_t* text) { Emu::DebugSink::Instance().Write(text); }

DebugOutputCapture::DebugOutputCapture() { Emu::DebugSink::Instance().Push(this); }

DebugOutputCapture::~DebugOutputCapture() { Emu::DebugSink::Instance().Pop(this); }

}  // namespace Platform
