#pragma once
// The trust-level manager as a host configures and drives it. Configuration (levels, default,
// translators, handler records) is accepted only while the manager is not started, that is
// before the SDK's PostStart ends and again from its PreStop on; otherwise it is refused with
// 17. The getters answer at any time; the pointers they return carry no reference.
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::Process {
class IRules;
}  // namespace Z::Process

namespace Z::TrustLevels {

class IHandler;
class IInitializer;
class ITranslator;

class IManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TrustLevels.IManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Levels. The expression forms append a level decided by the expression over the process's
  // props and its ancestors'; the object forms insert before the level at `position` (past the
  // end appends). The file forms read a JSON rules document first: 13 when it cannot be
  // opened, the reader's status when it is malformed. 17 started, 33 duplicate id, 16 an
  // object without "Z.TrustLevels.IInitializer", 22 no memory.
  virtual uint32_t AddTrustLevel(uint32_t id, const char* expression, const WChar* rulesFile) = 0;
  virtual uint32_t AddTrustLevel(uint32_t id, const char* expression, const char* rulesFile) = 0;
  virtual uint32_t AddTrustLevel(uint32_t id, const char* expression, IValue* rules) = 0;
  virtual uint32_t AddTrustLevel(uint32_t id, IObject* initializer, const WChar* rulesFile, uint64_t position) = 0;
  virtual uint32_t AddTrustLevel(uint32_t id, IObject* initializer, const char* rulesFile, uint64_t position) = 0;
  virtual uint32_t AddTrustLevel(uint32_t id, IObject* initializer, IValue* rules, uint64_t position) = 0;
  // 3 when no level has the id. The default level id is kept either way.
  virtual uint32_t RemoveTrustLevel(uint32_t id) = 0;
  virtual uint32_t RemoveAllTrustLevels() = 0;
  // 3 when no level has the id.
  virtual uint32_t SetDefaultTrustLevel(uint32_t id) = 0;
  // 0 until set.
  virtual uint32_t GetDefaultTrustLevel() = 0;
  virtual uint64_t GetTrustLevelCount() = 0;
  // Index 0 is the lowest level; past the end 0 or null, logged.
  virtual uint32_t GetTrustLevelId(uint64_t index) = 0;
  virtual IInitializer* GetTrustLevelInitializer(uint64_t index) = 0;
  virtual IValue* GetTrustLevelRules(uint64_t index) = 0;

  // Handler records: at PostStart each becomes an internal rule of the operation hub in the
  // given layer (0 high priority ... 4 low priority); an operation that meets its condition
  // reaches the record's handler. Operation type 1 pre, 2 post; handler type 0 filter, 1
  // notification, 2 synchronous notification. 17 started, 16 a bad type or handler object.
  virtual uint32_t AddHandler(const char* id, const char* processMatch, uint32_t layer, int32_t operationClassId,
                              uint64_t operationId, uint32_t operationType, uint64_t actions, const char* expression,
                              uint32_t handlerType, IObject* handler) = 0;
  // The first record with the id; 3 when none has it.
  virtual uint32_t RemoveHandler(const char* id) = 0;
  virtual uint32_t RemoveAllHandlers() = 0;
  // The records in the order of class id (as unsigned 64-bit), operation id, then addition;
  // past the end null or 0.
  virtual uint64_t GetHandlerCount() = 0;
  virtual const char* GetHandlerId(uint64_t index) = 0;
  virtual const char* GetHandlerProcessMatch(uint64_t index) = 0;
  virtual uint32_t GetHandlerOperationClass(uint64_t index) = 0;
  virtual uint64_t GetHandlerOperationId(uint64_t index) = 0;
  virtual uint32_t GetHandlerOperationType(uint64_t index) = 0;
  virtual uint64_t GetHandlerActions(uint64_t index) = 0;
  virtual const char* GetHandlerExpr(uint64_t index) = 0;
  virtual uint32_t GetHandlerType(uint64_t index) = 0;
  virtual IHandler* GetHandlerObject(uint64_t index) = 0;

  // Translators, called in the order of addition; the same one may be added twice.
  virtual uint32_t AddTranslator(IObject* translator) = 0;
  // 16 past the end.
  virtual uint32_t RemoveTranslator(uint64_t index) = 0;
  virtual uint32_t RemoveAllTranslators() = 0;
  virtual uint64_t GetTranslatorCount() = 0;
  virtual ITranslator* GetTranslator(uint64_t index) = 0;

  // Process operations. The props and object forms take no record lock: the caller holds the
  // fitting one. The walks and the pid form lock each record themselves and need the manager
  // started (18 before Start and after Stop); a walk answers 23 without a snapshot and goes on
  // past a failing process. 18 as well when no level is configured.
  virtual uint32_t InitAllTrustLevels() = 0;
  // The first level, in configured order and skipping the default, whose initializer accepts
  // the process, else the default; a process that holds a configured level keeps it.
  virtual uint32_t InitTrustLevel(Props::IProps* props) = 0;
  // 16 when the pid is not in the table.
  virtual uint32_t InitTrustLevel(uint32_t pid) = 0;
  virtual uint32_t TranslateAllTrustLevels() = 0;
  virtual uint32_t Translate(Props::IProps* parent, Props::IProps* child) = 0;
  // 16 when either object has no props.
  virtual uint32_t Translate(IObject* parent, IObject* child) = 0;
  // 3 for an id that is not configured.
  virtual uint32_t SetTrustLevel(uint32_t id, Props::IProps* props) = 0;
  virtual uint32_t SetTrustLevel(uint32_t id, IObject* process) = 0;
  // One step toward the first (lowest) or last (highest) level; 23 already there, 3 an unknown
  // level, the property read's status (3 absent, 17 another type).
  virtual uint32_t LowerTrustLevel(Props::IProps* props) = 0;
  virtual uint32_t LowerTrustLevel(IObject* process) = 0;
  virtual uint32_t RaiseTrustLevel(Props::IProps* props) = 0;
  virtual uint32_t RaiseTrustLevel(IObject* process) = 0;
  virtual uint32_t ApplyAllTrustLevels() = 0;
  // Puts the level's rules into the process's "sdk" layer and applies the process's rules
  // again; the layer's status when it refuses.
  virtual uint32_t ApplyTrustLevel(Props::IProps* props, Process::IRules* sdkLayer) = 0;
  virtual uint32_t ApplyTrustLevel(IObject* process) = 0;
  virtual uint32_t ReloadAndSaveAllProps() = 0;
  // Logs the level of every active process as one message at that level (1-5; any other
  // logs nothing).
  virtual uint32_t Dump(uint32_t level) = 0;
};

}  // namespace Z::TrustLevels
