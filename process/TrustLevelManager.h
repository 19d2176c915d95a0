#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "cx/WideString.h"
#include "hub/IFilterHandler.h"
#include "hub/INotificationHandler.h"
#include "process/ITrustLevelHandler.h"
#include "process/ITrustLevelManager.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Process {
class IManager;
}  // namespace Z::Process

namespace Z::Props {
class ITree;
}  // namespace Z::Props

namespace Z::TrustLevels {

// Gives every process a trust level from an ordered list the host configures, keeps it in the
// process's "trust_level" property, moves it a step down or up, lets host translators carry it
// from parent to child, and applies it: the level's rules become the process's "sdk" layer.
// Its handler records become internal rules of the operation hub at PostStart, through which
// operations reach the records' handlers; the manager itself handles "internal.process_start".
//
// No lock of its own: levels, translators and records change only while it is not started,
// and the props it works on are guarded by their records' locks, held by the caller for the
// props and object forms and taken by the walks themselves.
class Manager final : public Object<Manager, IManager, IPlugin, IHandler, QB::IFilterHandler,
                                    QB::INotificationHandler> {
 public:
  static constexpr const char* kClassId = "Z.TrustLevels.Manager";
  // The handler id under which a process start gives the new process its initial level.
  static constexpr const char* kProcessStartHandler = "internal.process_start";
  // The hub's rule provider, under which the internal rules go into the policy.
  static constexpr const char* kRuleProvider = "Z.QB.OperationManager";

  struct Level {
    uint32_t id;
    IInitializer* initializer;  // one reference
    IValue* rules;              // one reference
  };

  struct HandlerRecord {
    String id;
    String processMatch;
    uint32_t layer;
    uint32_t operationClassId;
    uint64_t operationId;
    uint32_t operationType;
    uint64_t actions;
    uint32_t handlerType;
    String expression;
    IHandler* handler;  // one reference
    bool added;
  };

  // Levels, default and translators.
  uint32_t AddTrustLevel(uint32_t id, const char* expression, const WChar* rulesFile) override;
  uint32_t AddTrustLevel(uint32_t id, const char* expression, const char* rulesFile) override;
  uint32_t AddTrustLevel(uint32_t id, const char* expression, IValue* rules) override;
  uint32_t AddTrustLevel(uint32_t id, IObject* initializer, const WChar* rulesFile, uint64_t position) override;
  uint32_t AddTrustLevel(uint32_t id, IObject* initializer, const char* rulesFile, uint64_t position) override;
  uint32_t AddTrustLevel(uint32_t id, IObject* initializer, IValue* rules, uint64_t position) override;
  uint32_t RemoveTrustLevel(uint32_t id) override;
  uint32_t RemoveAllTrustLevels() override;
  uint32_t SetDefaultTrustLevel(uint32_t id) override;
  uint32_t GetDefaultTrustLevel() override { return defaultLevel_; }
  uint64_t GetTrustLevelCount() override { return levels_.size(); }
  uint32_t GetTrustLevelId(uint64_t index) override;
  IInitializer* GetTrustLevelInitializer(uint64_t index) override;
  IValue* GetTrustLevelRules(uint64_t index) override;

  // Handler records.
  uint32_t AddHandler(const char* id, const char* processMatch, uint32_t layer, int32_t operationClassId,
                      uint64_t operationId, uint32_t operationType, uint64_t actions, const char* expression,
                      uint32_t handlerType, IObject* handler) override;
  uint32_t RemoveHandler(const char* id) override;
  uint32_t RemoveAllHandlers() override;
  uint64_t GetHandlerCount() override;
  const char* GetHandlerId(uint64_t index) override;
  const char* GetHandlerProcessMatch(uint64_t index) override;
  uint32_t GetHandlerOperationClass(uint64_t index) override;
  uint64_t GetHandlerOperationId(uint64_t index) override;
  uint32_t GetHandlerOperationType(uint64_t index) override;
  uint64_t GetHandlerActions(uint64_t index) override;
  const char* GetHandlerExpr(uint64_t index) override;
  uint32_t GetHandlerType(uint64_t index) override;
  IHandler* GetHandlerObject(uint64_t index) override;

  uint32_t AddTranslator(IObject* translator) override;
  uint32_t RemoveTranslator(uint64_t index) override;
  uint32_t RemoveAllTranslators() override;
  uint64_t GetTranslatorCount() override { return translators_.size(); }
  ITranslator* GetTranslator(uint64_t index) override;

  // Process operations.
  uint32_t InitAllTrustLevels() override;
  uint32_t InitTrustLevel(Props::IProps* props) override;
  uint32_t InitTrustLevel(uint32_t pid) override;
  uint32_t TranslateAllTrustLevels() override;
  uint32_t Translate(Props::IProps* parent, Props::IProps* child) override;
  uint32_t Translate(IObject* parent, IObject* child) override;
  uint32_t SetTrustLevel(uint32_t id, Props::IProps* props) override;
  uint32_t SetTrustLevel(uint32_t id, IObject* process) override;
  uint32_t LowerTrustLevel(Props::IProps* props) override;
  uint32_t LowerTrustLevel(IObject* process) override;
  uint32_t RaiseTrustLevel(Props::IProps* props) override;
  uint32_t RaiseTrustLevel(IObject* process) override;
  uint32_t ApplyAllTrustLevels() override;
  uint32_t ApplyTrustLevel(Props::IProps* props, Process::IRules* sdkLayer) override;
  uint32_t ApplyTrustLevel(IObject* process) override;
  uint32_t ReloadAndSaveAllProps() override;
  uint32_t Dump(uint32_t level) override;

  // Plug-in phases: Start takes the process manager (18 without it), PostStart adds the
  // internal rules and closes the configuration, PreStop opens it, removes the rules and drops
  // the records, Stop lets the process manager go.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override;
  uint32_t PreStop() override;
  uint32_t PostStop() override { return 0; }
  // An aborted start keeps what PostStart did.
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  // Only "internal.process_start" means something: the operation's value 1 is the pid of the
  // process to give its initial level. 0.
  uint32_t OnHandlerEvent(const char* handlerId, QB::IOperation* operation) override;
  // Pass the operation on to the first record of handler type 0 (filter) or 1 and 2
  // (notifications) with the operation's class, id and type and the handler name as its id.
  // Always 0; no output is written.
  uint32_t OnFilter(const char* customName, const char* name, QB::IOperation* operation, bool blocking,
                    uint32_t threadIndex, bool lowPriority, uint64_t conditionId, uint64_t conditionActions,
                    uint32_t conditionMode, uint32_t* verdictResult, uint32_t* verdictState,
                    uint64_t* filterFlags) override;
  uint32_t OnNotification(const char* customName, const char* name, QB::IOperation* operation,
                          uint32_t threadIndex) override;

  // The internal rule document of a record, into an empty value; false when a member cannot
  // be set.
  static bool FillRuleDocument(const HandlerRecord& record, IValue* document);

 private:
  friend class Object<Manager, IManager, IPlugin, IHandler, QB::IFilterHandler, QB::INotificationHandler>;
  Manager() = default;
  ~Manager() override;

  template <typename T>
  using Vector = std::vector<T, ZMem::STLAlloc<T, ZMem::kProcess>>;
  using RecordList = Vector<HandlerRecord>;
  using ById = std::map<uint64_t, RecordList, std::less<>, ZMem::STLAlloc<std::pair<const uint64_t, RecordList>, ZMem::kProcess>>;
  using ByClass = std::map<uint64_t, ById, std::less<>, ZMem::STLAlloc<std::pair<const uint64_t, ById>, ZMem::kProcess>>;

  template <typename Path>
  uint32_t AddLevelFromFile(uint32_t id, IObject* initializer, Path rulesFile, uint64_t position);
  template <typename Path>
  uint32_t AddExpressionLevelFromFile(uint32_t id, const char* expression, Path rulesFile);

  const Level* FindLevel(uint32_t id) const;
  // The index of the level with that id, or the count.
  size_t LevelIndex(uint32_t id) const;
  // Sets "trust_level" and clears ".applied"; with `check`, 3 for an id not configured.
  uint32_t SetLevel(Props::IProps* props, uint32_t id, bool check);
  // The first level but the default whose initializer accepts the head of the tree, else the
  // default.
  uint32_t ChooseLevel(Props::ITree* tree);
  // One step toward the first level (down) or the last.
  uint32_t Step(Props::IProps* props, bool down);
  uint32_t Dispatch(const char* name, QB::IOperation* operation, bool notification);
  // Algorithms of PostStart and PreStop.
  void AddInternalRules();
  void RemoveInternalRules();
  // The record at a place in map order, or null.
  HandlerRecord* RecordAt(uint64_t index);

  // Closes the configuration from the end of PostStart to the start of PreStop.
  std::atomic<bool> started_{false};
  std::atomic<Process::IManager*> processManager_{nullptr};
  uint32_t defaultLevel_ = 0;
  Vector<Level> levels_;
  ByClass handlers_;
  Vector<ITranslator*> translators_;
};

}  // namespace Z::TrustLevels
