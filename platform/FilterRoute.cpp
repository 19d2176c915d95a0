/*
 * Keeps the process-wide route in an atomic pointer and returns it, on request only for handles or
 * I/O objects it owns.
 */
#include "platform/FilterRoute.h"

#include <atomic>

namespace Platform {
namespace {
std::atomic<IFilterRoute*> gRoute{nullptr};
}  // namespace

// Release pairs with the acquire below, so a thread that sees the route sees it fully built.
void TestHooks::RouteFilterCalls(IFilterRoute* route) { gRoute.store(route, std::memory_order_release); }

IFilterRoute* FilterRoute() { return gRoute.load(std::memory_order_acquire); }

IFilterRoute* FilterRouteOf(HANDLE handle) {
  IFilterRoute* route = FilterRoute();
  return route != nullptr && route->Owns(handle) ? route : nullptr;
}

IFilterRoute* FilterRouteOfIo(PTP_IO io) {
  IFilterRoute* route = FilterRoute();
  return route != nullptr && route->OwnsIo(io) ? route : nullptr;
}

}  // namespace Platform
