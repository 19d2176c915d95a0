#include "sdk/HandlerLists.h"

namespace Z::Callbacks {

// Each list is a function-local static, so it exists whenever it is first asked for.
ObjectCallbacks& ProcessInterceptorCallbacks() {
  static ObjectCallbacks list("process_interceptor_callbacks", true);
  return list;
}

ObjectCallbacks& DllInterceptorCallbacks() {
  static ObjectCallbacks list("dll_interceptor_callbacks", true);
  return list;
}

ObjectCallbacks& GlobalFilterCallbacks() {
  static ObjectCallbacks list("global_filter_callbacks", true);
  return list;
}

ObjectCallbacks& GlobalNotificationCallbacks() {
  static ObjectCallbacks list("global_notification_callbacks", true);
  return list;
}

ObjectCallbacks& FilterCallbacks() {
  static ObjectCallbacks list("filter_callbacks", false);
  return list;
}

ObjectCallbacks& NotificationCallbacks() {
  static ObjectCallbacks list("notification_callbacks", false);
  return list;
}

ObjectCallbacks& EventCallbacks() {
  static ObjectCallbacks list("event_callbacks", true);
  return list;
}

// In the order of the tables of the handler lists.
void MakeNamedLists() {
  ProcessInterceptorCallbacks();
  DllInterceptorCallbacks();
  GlobalFilterCallbacks();
  GlobalNotificationCallbacks();
  FilterCallbacks();
  NotificationCallbacks();
  EventCallbacks();
}

// The host's handlers go before the components' and the interceptors, events last.
void ClearNamedLists() {
  GlobalFilterCallbacks().Clear();
  GlobalNotificationCallbacks().Clear();
  FilterCallbacks().Clear();
  NotificationCallbacks().Clear();
  ProcessInterceptorCallbacks().Clear();
  DllInterceptorCallbacks().Clear();
  EventCallbacks().Clear();
}

// In the order of the SDK's removal of a host plug-in. A plug-in that offers the component
// handler interfaces is in those two lists by design; anywhere else a leftover registration is
// the host's omission and worth a line.
void PurgeNamedLists(IObject* handler) {
  GlobalFilterCallbacks().Purge(handler, true);
  GlobalNotificationCallbacks().Purge(handler, true);
  FilterCallbacks().Purge(handler, false);
  NotificationCallbacks().Purge(handler, false);
  ProcessInterceptorCallbacks().Purge(handler, true);
  DllInterceptorCallbacks().Purge(handler, true);
  EventCallbacks().Purge(handler, true);
}

}  // namespace Z::Callbacks
