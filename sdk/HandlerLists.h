#pragma once
// The kit's seven process-wide handler lists. Each is made on first use (the load order makes
// them all early) and lives until the process exits, whatever SDK instance comes and goes.
#include "sdk/ObjectCallbacks.h"

namespace Z::Callbacks {

// The host's process interceptors; every element is called.
ObjectCallbacks& ProcessInterceptorCallbacks();
// The host's DLL interceptors; every element is called.
ObjectCallbacks& DllInterceptorCallbacks();
// The host's filter handlers under filter name patterns.
ObjectCallbacks& GlobalFilterCallbacks();
// The host's notification handlers under name patterns.
ObjectCallbacks& GlobalNotificationCallbacks();
// Every added object that offers the filter handler interface; called by class id; silent.
ObjectCallbacks& FilterCallbacks();
// Every added object that offers the notification handler interface; called by class id; silent.
ObjectCallbacks& NotificationCallbacks();
// The event bus's registrations.
ObjectCallbacks& EventCallbacks();

// Makes the seven lists; part of the library's load order.
void MakeNamedLists();
// Empties the seven lists in the order of the SDK's last stop, each removal waiting for the
// calls in flight.
void ClearNamedLists();
// Takes a host plug-in out of every list before it is released: silently from the two lists of
// components, with a line for each registration it still had in the other five.
void PurgeNamedLists(IObject* handler);

}  // namespace Z::Callbacks
