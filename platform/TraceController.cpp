/*
 * Forwards the controller's static calls to the object that TraceSession::Instance() returns and
 * hands its answers back unchanged, so no state is kept here and a change of behaviour belongs in
 * the session.
 */
#include "platform/TraceController.h"

#include "platform/emu/TraceSession.h"

namespace Platform {

using Emu::TraceSession;

uint32_t TraceController::Enable(const GUID& provider, uint8_t level, uint32_t flags) {
  return TraceSession::Instance().Enable(provider, level, flags);
}

uint32_t TraceController::Disable(const GUID& provider) {
  return TraceSession::Instance().Disable(provider);
}

bool TraceController::IsRegistered(const GUID& provider) {
  return TraceSession::Instance().IsRegistered(provider);
}

// A null provider asks for the records of every sender; the overload below passes the address of
// its argument to narrow them to one.
std::vector<TraceRecord> TraceController::Records() {
  return TraceSession::Instance().Records(nullptr);
}

std::vector<TraceRecord> TraceController::Records(const GUID& provider) {
  return TraceSession::Instance().Records(&provider);
}

void TraceController::Clear() { TraceSession::Instance().Clear(); }

void TraceController::Refuse(uint64_t count, uint32_t error) {
  TraceSession::Instance().Refuse(count, error);
}

void TraceController::SetCapacity(size_t records) { TraceSession::Instance().SetCapacity(records); }

bool TraceController::ApplySetting(const char* text) {
  return TraceSession::Instance().ApplySetting(text);
}

void TraceController::Reset() { TraceSession::Instance().Reset(); }

}  // namespace Platform
