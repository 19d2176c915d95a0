#include "sdk/EventManager.h"

#include "cx/Logger.h"
#include "sdk/ClassRegistry.h"
#include "sdk/HandlerLists.h"
#include "sdk/IEvent.h"
#include "sdk/IEventHandler.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"

namespace Z::Events {
namespace {

const SDK::ClassRegistration kRegistration{Manager::kClassId, &Manager::Factory};

}  // namespace

// Only says that it was made.
Manager::Manager() { CX_LOG(CX::Log::kDebug, kClassId, "Manager::Manager"); }

// Only says that it ended.
Manager::~Manager() { CX_LOG(CX::Log::kDebug, kClassId, "Manager::~Manager"); }

// Resolves the name first, so that an unknown name changes nothing.
uint32_t Manager::Register(const char* handlerName, uint32_t mask, const char* pattern) {
  IObject* handler = Resolve(handlerName);
  if (handler == nullptr) return 3;
  const uint32_t status = Callbacks::EventCallbacks().Register(handler, mask, pattern);
  handler->Release();
  return status;
}

// A registration that was never made is no error here.
uint32_t Manager::Unregister(const char* handlerName, uint32_t mask, const char* pattern) {
  IObject* handler = Resolve(handlerName);
  if (handler == nullptr) return 3;
  (void)Callbacks::EventCallbacks().Unregister(handler, mask, pattern);
  handler->Release();
  return 0;
}

// Handlers get the raised object itself, so that they can ask it for more than its event part.
uint32_t Manager::Raise(IObject* event) {
  IEvent* part = Z::QueryInterface<IEvent>(event);
  if (part == nullptr) return 16;
  const uint32_t level = part->GetLevel();
  Callbacks::EventCallbacks().Dispatch<IHandler>(
      Callbacks::EventMatches(level, part->GetName()),
      [event](IHandler* handler, const Registration&) { (void)handler->OnEvent(event); });
  part->Release();
  return 0;
}

// The object of that name in the owner, with a reference the caller drops; null without an
// owner or without such an object.
IObject* Manager::Resolve(const char* handlerName) {
  IObjectManager* owner = GetOwner();
  if (owner == nullptr || handlerName == nullptr) return nullptr;
  return owner->GetObject(handlerName);
}

}  // namespace Z::Events
