/*
 * Keeps the configuration of trust levels and translators and runs the plug-in phases that close
 * and reopen it. The overloads that take a rules file or an expression first build the missing
 * object, then end in the one AddTrustLevel that checks the id and inserts the level. Each stored
 * level or translator holds references that are released on removal or in the destructor. The
 * calls that change these lists or the default answer 17 while started_ is set, which lasts from
 * PostStart to PreStop.
 */
#include "process/TrustLevelManager.h"

#include <new>

#include "cx/Logger.h"
#include "process/IManager.h"
#include "process/ITrustLevelInitializer.h"
#include "process/ITrustLevelTranslator.h"
#include "process/TrustLevelExprInitializer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/JSONFile.h"
#include "values/Value.h"

namespace Z::TrustLevels {
namespace {

const SDK::ClassRegistration kRegistration{Manager::kClassId, &Manager::Factory};

constexpr const char* kTag = Manager::kClassId;

// Reads a rules file into a new value, which the caller releases; null with the failure.
template <typename Path>
IValue* ReadRules(Path path, uint32_t* status) {
  // The path may be wide or narrow. A null path gives 16, and a file that fails to read gives the
  // reader's status; the half-filled value is released in both cases.
  IValue* rules = Value::New();
  if (rules == nullptr) {
    *status = 22;
    return nullptr;
  }
  *status = path != nullptr ? ReadJSONFile(rules, path) : 16;
  if (*status == 0) return rules;
  rules->Release();
  return nullptr;
}

}  // namespace

// Everything still held goes, whatever the started flag says.
Manager::~Manager() {
  for (ITranslator* translator : translators_) translator->Release();
  for (const Level& level : levels_) {
    level.initializer->Release();
    if (level.rules != nullptr) level.rules->Release();
  }
  for (auto& [classId, byId] : handlers_) {
    for (auto& [operationId, records] : byId) {
      for (HandlerRecord& record : records) record.handler->Release();
    }
  }
  if (Process::IManager* processes = processManager_.exchange(nullptr)) processes->Release();
}

// ---------------------------------------------------------------------------------------------
// Levels

uint32_t Manager::AddTrustLevel(uint32_t id, IObject* initializer, IValue* rules, uint64_t position) {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add trust level (plugin already started) '{1}'", id);
    return 17;
  }
  // Ids must be unique, because look-ups by id stop at the first match.
  if (FindLevel(id) != nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add trust level (duplicate) '{1}'", id);
    return 33;
  }
  // The query yields a reference of its own, which the stored level takes over; the caller keeps
  // the one it came with.
  IInitializer* decider = Z::QueryInterface<IInitializer>(initializer);
  if (decider == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add trust level (invalid initializer) '{1}'", id);
    return 16;
  }
  // With three levels, position 1 puts the new one between the first and the second, while 3 or
  // anything larger, such as UINT64_MAX, appends it.
  const auto at = position < levels_.size() ? levels_.begin() + static_cast<ptrdiff_t>(position) : levels_.end();
  try {
    levels_.insert(at, Level{id, decider, rules});
  } catch (const std::bad_alloc&) {
    decider->Release();
    return 22;
  }
  // Taken only after the insert has succeeded, so the failure path has no rules reference to give
  // back. Null rules are accepted and stay null in the level.
  if (rules != nullptr) rules->AddRef();
  return 0;
}

// Reads the file before the started and duplicate checks, so an unreadable file is reported ahead
// of 17 or 33. The reference from ReadRules is dropped at the end whether or not the level was
// added, since a stored level has its own.
template <typename Path>
uint32_t Manager::AddLevelFromFile(uint32_t id, IObject* initializer, Path rulesFile, uint64_t position) {
  uint32_t status = 0;
  IValue* rules = ReadRules(rulesFile, &status);
  if (rules == nullptr) return status;
  status = AddTrustLevel(id, initializer, rules, position);
  rules->Release();
  return status;
}

uint32_t Manager::AddTrustLevel(uint32_t id, IObject* initializer, const WChar* rulesFile, uint64_t position) {
  return AddLevelFromFile(id, initializer, rulesFile, position);
}

uint32_t Manager::AddTrustLevel(uint32_t id, IObject* initializer, const char* rulesFile, uint64_t position) {
  return AddLevelFromFile(id, initializer, rulesFile, position);
}

// An expression level always goes last, above every level added before it.
uint32_t Manager::AddTrustLevel(uint32_t id, const char* expression, IValue* rules) {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add trust level (plugin already started) '{1}'", id);
    return 17;
  }
  ExprInitializer* initializer = ExprInitializer::Create(nullptr);
  if (initializer == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create initializer for '{1}'", id);
    return 22;
  }
  // The first failing step skips the rest. The expression is only stored here, not compiled: a
  // text with a syntax error is still added, and its error first appears when the level is
  // evaluated.
  uint32_t status = initializer->Prepare();
  if (status == 0) status = initializer->SetLevelId(id);
  if (status == 0) status = initializer->SetExpression(expression);
  if (status == 0) status = AddTrustLevel(id, initializer, rules, UINT64_MAX);
  // Drops the creation reference. After a success the level's reference keeps the initializer
  // alive; after a failure this lets it go.
  initializer->Release();
  return status;
}

template <typename Path>
uint32_t Manager::AddExpressionLevelFromFile(uint32_t id, const char* expression, Path rulesFile) {
  uint32_t status = 0;
  IValue* rules = ReadRules(rulesFile, &status);
  if (rules == nullptr) return status;
  status = AddTrustLevel(id, expression, rules);
  rules->Release();
  return status;
}

uint32_t Manager::AddTrustLevel(uint32_t id, const char* expression, const WChar* rulesFile) {
  return AddExpressionLevelFromFile(id, expression, rulesFile);
}

uint32_t Manager::AddTrustLevel(uint32_t id, const char* expression, const char* rulesFile) {
  return AddExpressionLevelFromFile(id, expression, rulesFile);
}

uint32_t Manager::RemoveTrustLevel(uint32_t id) {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove trust level (plugin already started) '{1}'", id);
    return 17;
  }
  const size_t index = LevelIndex(id);
  if (index == levels_.size()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove trust level (not found) '{1}'", id);
    return 3;
  }
  // Copied by value, because the erase shifts the later levels down and a reference would then
  // name another level or the end.
  const Level level = levels_[index];
  levels_.erase(levels_.begin() + static_cast<ptrdiff_t>(index));
  level.initializer->Release();
  if (level.rules != nullptr) level.rules->Release();
  return 0;
}

uint32_t Manager::RemoveAllTrustLevels() {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove all trust levels (plugin already started)");
    return 17;
  }
  // The list is emptied by the swap before any release runs, so code reached from a release finds
  // no level that is already let go.
  Vector<Level> levels;
  levels.swap(levels_);
  for (const Level& level : levels) {
    level.initializer->Release();
    if (level.rules != nullptr) level.rules->Release();
  }
  return 0;
}

uint32_t Manager::SetDefaultTrustLevel(uint32_t id) {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to set default trust level (plugin already started) '{1}'", id);
    return 17;
  }
  // The level must be added before it can become the default; what is kept is its id, not its
  // index, so later inserts do not shift it.
  if (FindLevel(id) == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to set default trust level (not found) '{1}'", id);
    return 3;
  }
  defaultLevel_ = id;
  return 0;
}

uint32_t Manager::GetTrustLevelId(uint64_t index) {
  if (index < levels_.size()) return levels_[index].id;
  CX_LOG(CX::Log::kError, kTag, "Invalid trust level index {1}", index);
  return 0;
}

IInitializer* Manager::GetTrustLevelInitializer(uint64_t index) {
  // No reference is added for the caller: the pointer is borrowed from the level and lasts only as
  // long as something holds the object.
  if (index < levels_.size()) return levels_[index].initializer;
  CX_LOG(CX::Log::kError, kTag, "Invalid trust level index {1}", index);
  return nullptr;
}

IValue* Manager::GetTrustLevelRules(uint64_t index) {
  if (index < levels_.size()) return levels_[index].rules;
  CX_LOG(CX::Log::kError, kTag, "Invalid trust level index {1}", index);
  return nullptr;
}

const Manager::Level* Manager::FindLevel(uint32_t id) const {
  const size_t index = LevelIndex(id);
  return index < levels_.size() ? &levels_[index] : nullptr;
}

size_t Manager::LevelIndex(uint32_t id) const {
  // A linear search where the count means not found: for ids 10, 20, 30, id 20 gives 1 and id 99
  // gives 3. Callers must compare with the size before indexing.
  size_t index = 0;
  while (index < levels_.size() && levels_[index].id != id) ++index;
  return index;
}

// ---------------------------------------------------------------------------------------------
// Translators

uint32_t Manager::AddTranslator(IObject* translator) {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add translator (plugin already started)");
    return 17;
  }
  ITranslator* translate = Z::QueryInterface<ITranslator>(translator);
  if (translate == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Invalid transitin object");
    return 16;
  }
  try {
    translators_.push_back(translate);
  } catch (const std::bad_alloc&) {
    // The query's reference was meant for the list, so it has to go back when the list cannot
    // grow.
    translate->Release();
    return 22;
  }
  return 0;
}

uint32_t Manager::RemoveTranslator(uint64_t index) {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove translator (plugin already started)");
    return 17;
  }
  if (index >= translators_.size()) return 16;
  ITranslator* translator = translators_[index];
  translators_.erase(translators_.begin() + static_cast<ptrdiff_t>(index));
  translator->Release();
  return 0;
}

uint32_t Manager::RemoveAllTranslators() {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove all translators (plugin already started)");
    return 17;
  }
  Vector<ITranslator*> translators;
  translators.swap(translators_);
  for (ITranslator* translator : translators) translator->Release();
  return 0;
}

ITranslator* Manager::GetTranslator(uint64_t index) {
  return index < translators_.size() ? translators_[index] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Plug-in phases

uint32_t Manager::Start() {
  auto* processes = GetInterface<Process::IManager>(GetOwner());
  if (processes == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Process::IManager::kInterfaceId);
    return 18;
  }
  // The exchange swaps the new reference in and hands the old one out in one step, so a repeated
  // Start does not leak the earlier process manager.
  if (Process::IManager* previous = processManager_.exchange(processes)) previous->Release();
  return 0;
}

uint32_t Manager::Stop() {
  if (Process::IManager* processes = processManager_.exchange(nullptr)) processes->Release();
  started_.store(false);
  return 0;
}

uint32_t Manager::PostStart() {
  AddInternalRules();
  // Set last, so the internal rules are built while the configuration still counts as open.
  started_.store(true);
  return 0;
}

uint32_t Manager::PreStop() {
  // Cleared first, because records may change only while the manager is not started. The rules go
  // before the records they were made from.
  started_.store(false);
  RemoveInternalRules();
  RemoveAllHandlers();
  return 0;
}

}  // namespace Z::TrustLevels
