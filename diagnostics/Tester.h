#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "hub/IDLLInterceptor.h"
#include "hub/IFilterHandler.h"
#include "hub/INotificationHandler.h"
#include "hub/IProcessInterceptor.h"
#include "sdk/IEventHandler.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Util {

// The tester "Z.Util.Tester": a diagnostic plug-in that logs, at information level, every filter
// request and notification the hub hands to named handlers, every process start and stop and
// DLL load offered to interceptors, and every event of the bus, and that puts one test rule
// into the integrator layer so that the hub sends it the filter requests of one operation. It
// never changes a verdict; its interceptors only ask for an event. It keeps no state, so its
// call-backs need no lock.
class Tester final : public Object<Tester, IPlugin, QB::IFilterHandler, QB::INotificationHandler,
                                   Process::IInterceptor, DLL::IInterceptor, Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Z.Util.Tester";

  // The test rule's settings; nothing in the kit changes them.
  struct TestRule {
    const char* type = "filter";
    uint32_t operationClassId = 1;
    uint64_t operationId = 1;
    const char* operationType = "pre";
    uint64_t actions = 1;
    const char* processMatch = "true";
    const char* operationMatch = "true";
  };

  Tester();
  ~Tester() override;

  // IPlugin: handlers at PreStart, the event handler, interceptors and the rule at PostStart,
  // all undone at PreStop. Every phase answers 0.
  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override;
  uint32_t PostStart() override;
  uint32_t PreStop() override;
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return Stop(); }

  uint32_t OnFilter(const char* customName, const char* name, QB::IOperation* operation, bool blocking,
                    uint32_t threadIndex, bool lowPriority, uint64_t conditionId, uint64_t conditionActions,
                    uint32_t conditionMode, uint32_t* verdictResult, uint32_t* verdictState,
                    uint64_t* filterFlags) override;
  uint32_t OnNotification(const char* customName, const char* name, QB::IOperation* operation,
                          uint32_t threadIndex) override;
  uint32_t OnProcessStart(QB::IOperation* operation, IObject* image, bool blocking, uint32_t* mode,
                          uint32_t* verdictResult, uint32_t* verdictState, bool* triggerLog,
                          bool* triggerEvent) override;
  uint32_t OnProcessStop(uint32_t processId) override;
  uint32_t OnLoadDLL(QB::IOperation* operation, IObject* image, bool blocking, uint32_t* mode,
                     uint32_t* verdictResult, uint32_t* verdictState, bool* triggerLog, bool* triggerEvent) override;
  uint32_t OnEvent(IObject* event) override;

  // The rule's name, which adding and removing both build.
  static String RuleName(const TestRule& rule);
  // Adds the rule to the integrator layer, or removes it: the layer's answer; 3 without the
  // layer, 22 when the rule data cannot be made (both logged).
  uint32_t AddTestRule(const TestRule& rule);
  uint32_t RemoveTestRule(const TestRule& rule);
};

}  // namespace Z::Util
