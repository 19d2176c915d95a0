#include "sdk/ObjectManager.h"

#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "cx/Logger.h"
#include "cx/ProcessHeap.h"
#include "sdk/DynLib.h"
#include "sdk/HandlerLists.h"
#include "sdk/IObjectFactory.h"
#include "sdk/InterfaceList.h"
#include "sdk/QueryInterface.h"

namespace Z {
namespace {

constexpr const char* kTag = "Z.ObjectManager";
// The operation hub's handler interfaces; only their ids matter here.
constexpr const char* kFilterHandlerId = "Z.QB.IFilterHandler";
constexpr const char* kNotificationHandlerId = "Z.QB.INotificationHandler";

// A record or loader from the runtime's own heap, constructed in place; null when there is no
// memory. Neither constructor allocates.
template <typename T>
T* MakeOnProcessHeap() {
  void* room = CX::ProcessHeap::Alloc(sizeof(T));
  if (room == nullptr) return nullptr;
  return new (room) T();
}

template <typename T>
void DiscardOnProcessHeap(T* block) {
  if (block == nullptr) return;
  block->~T();
  CX::ProcessHeap::Free(block);
}

// Unloads a library once nothing of it is used any more, and discards its loader.
void DiscardLibrary(Util::DynLib* library) {
  if (library == nullptr) return;
  library->Unload();
  DiscardOnProcessHeap(library);
}

// Whether `id` is one of the strings of a null-terminated array.
bool IsListed(const char* const* list, const char* id) {
  if (id == nullptr) return false;
  for (const char* const* entry = list; *entry != nullptr; ++entry) {
    if (std::strcmp(*entry, id) == 0) return true;
  }
  return false;
}

// Whether the object offers one of the ids of a null-terminated array.
bool OffersOneOf(const IObject* object, const char* const* list) {
  for (const char* const* entry = list; *entry != nullptr; ++entry) {
    if (object->Supports(*entry)) return true;
  }
  return false;
}

// Null for an absent key, so that a null name is simply not found.
std::string_view Key(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

}  // namespace

// Everything an add will put in the tables, made before the write lock is taken, so that the
// locked part allocates nothing and cannot fail half-way.
struct ObjectManager::Pending {
  ObjectData* record = nullptr;
  NameTable name;
  SequenceTable sequence;
  InterfaceTable interfaces;
  FactoryTable factories;
};

// A record taken out of the tables, with its name for the messages that follow.
struct ObjectManager::TakenOut {
  ObjectData* record = nullptr;
  NameTable::node_type name;
};

bool ObjectManager::BySequence::operator()(const ObjectData* left, const ObjectData* right) const noexcept {
  return left->sequence < right->sequence;
}

ObjectManager::ObjectManager() = default;

// No object may outlive the manager that owns it.
ObjectManager::~ObjectManager() { RemoveAll(); }

// The plug-in's object is added together with its loader, which the record then owns.
uint32_t ObjectManager::AddObject(const WChar* modulePath, const char* classId) {
  Util::DynLib* library = MakeOnProcessHeap<Util::DynLib>();
  if (library == nullptr) return 22;
  const uint32_t loaded = library->Load(modulePath);
  if (loaded != 0) {
    DiscardOnProcessHeap(library);
    return loaded;
  }
  IObject* object = library->GetObject(classId);
  if (object == nullptr) {
    DiscardLibrary(library);
    return 22;
  }
  // Add takes over the entry's reference and the loader, whatever it decides.
  return Add(object, library);
}

// The manager keeps its own reference when the object is taken; a refused one ends here.
uint32_t ObjectManager::AddObject(const char* classId) {
  IObject* object = CreateObject(classId);
  if (object == nullptr) return 3;
  const uint32_t status = Add(object, nullptr);
  object->Release();
  return status;
}

// The caller keeps its own reference.
uint32_t ObjectManager::AddObject(IObject* object) {
  if (object == nullptr) return 16;
  return Add(object, nullptr);
}

// The one add routine. With a library, the caller's reference passes to the routine: it is
// dropped here when the object is refused, before its library goes.
uint32_t ObjectManager::Add(IObject* object, Util::DynLib* library) {
  InterfaceList ids;
  object->EnumInterfaces(&ids);
  Pending pending;
  IObjectFactory* factory = nullptr;
  uint32_t status = 0;
  bool entered = false;
  pending.record = MakeOnProcessHeap<ObjectData>();
  if (pending.record != nullptr) {
    factory = Z::QueryInterface<IObjectFactory>(object);
    if (!Prepare(object, factory, ids, pending)) {
      DiscardOnProcessHeap(pending.record);
      pending.record = nullptr;
    }
  }
  if (pending.record == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to allocated ObjectData");
    status = 22;
  } else {
    pending.record->library = library;
    const uint32_t listed = EnterHandlerLists(object, *pending.record);
    if (listed == 0) {
      entered = EnterTables(pending);
    } else if (listed == 22) {
      status = 22;
    }
  }
  if (entered) {
    if (factory != nullptr) factory->Release();
    if (library != nullptr) object->Release();
    return 0;
  }
  if (pending.record != nullptr) {
    LeaveHandlerLists(object, *pending.record);
    DiscardOnProcessHeap(pending.record);
  }
  // The factory is part of the object: it goes before the object's code may be unloaded.
  if (factory != nullptr) factory->Release();
  if (library != nullptr) {
    object->Release();
    DiscardLibrary(library);
  }
  return status;
}

// Fills the record with what the object offers and makes every table node it will need.
bool ObjectManager::Prepare(IObject* object, IObjectFactory* factory, const InterfaceList& ids,
                            Pending& pending) {
  ObjectData& record = *pending.record;
  record.object = object;
  try {
    const char* id = nullptr;
    for (uint64_t i = 0; ids.Get(i, &id) == 0; ++i) {
      record.interfaceIds.emplace(id);
      pending.interfaces[String(id)].insert(&record);
    }
    if (factory != nullptr) {
      const uint64_t count = factory->GetCount();
      for (uint64_t i = 0; i < count; ++i) {
        const char* classId = factory->GetName(i);
        if (classId == nullptr) continue;
        record.factoryClassIds.emplace(classId);
        pending.factories.emplace(classId, &record);
      }
    }
    const char* name = object->GetClassId();
    pending.name.emplace(Key(name), &record);
    pending.sequence.emplace(0, &record);
  } catch (...) {
    return false;
  }
  return true;
}

// Enters the object in the handler lists that match its interfaces, noting each one entered:
// 0, or the first list's refusal (22 without memory, 33 when the object is there already).
uint32_t ObjectManager::EnterHandlerLists(IObject* object, ObjectData& record) {
  if (object->Supports(kFilterHandlerId)) {
    const uint32_t status = Callbacks::FilterCallbacks().Register(object);
    if (status != 0) return status;
    record.inFilterList = true;
  }
  if (object->Supports(kNotificationHandlerId)) {
    const uint32_t status = Callbacks::NotificationCallbacks().Register(object);
    if (status != 0) return status;
    record.inNotificationList = true;
  }
  return 0;
}

// Leaves only the lists that the record's own add entered; a registration that somebody else
// made for the same object stays. Each removal waits for the calls in flight through it.
void ObjectManager::LeaveHandlerLists(IObject* object, const ObjectData& record) {
  if (record.inNotificationList) Callbacks::NotificationCallbacks().Unregister(object);
  if (record.inFilterList) Callbacks::FilterCallbacks().Unregister(object);
}

// The locked part of an add: numbering, the name check and the table entries. False when the
// name is taken (the counter has moved on all the same).
bool ObjectManager::EnterTables(Pending& pending) {
  ObjectData* record = pending.record;
  NameTable::node_type nameNode = pending.name.extract(pending.name.begin());
  {
    RecursiveRWLock::WriteGuard guard(&lock_);
    record->sequence = ++sequenceCounter_;
    if (names_.find(std::string_view(nameNode.key())) == names_.end()) {
      record->nameEntry = names_.insert(std::move(nameNode)).position;
      SequenceTable::node_type numbered = pending.sequence.extract(pending.sequence.begin());
      numbered.key() = record->sequence;
      sequence_.insert(std::move(numbered));
      record->object->AddRef();
      record->object->SetOwner(this);
      for (auto it = pending.interfaces.begin(); it != pending.interfaces.end();) {
        auto held = interfaces_.find(std::string_view(it->first));
        if (held != interfaces_.end()) {
          held->second.insert(it->second.extract(it->second.begin()));
          ++it;
        } else {
          interfaces_.insert(pending.interfaces.extract(it++));
        }
      }
      for (auto it = pending.factories.begin(); it != pending.factories.end();) {
        auto held = factories_.find(std::string_view(it->first));
        if (held != factories_.end()) {
          held->second = record;
          ++it;
        } else {
          factories_.insert(pending.factories.extract(it++));
        }
      }
      return true;
    }
  }
  CX_LOG(CX::Log::kWarning, kTag, "Duplicate object name : '{1}'", nameNode.key());
  return false;
}

// Out of the tables under the lock; the object is let go once the lock is released, so that a
// handler still running may look things up meanwhile.
uint32_t ObjectManager::RemoveObject(const char* name) {
  TakenOut taken;
  {
    RecursiveRWLock::WriteGuard guard(&lock_);
    auto entry = names_.find(Key(name));
    if (entry == names_.end()) {
      CX_LOG(CX::Log::kDebug, kTag, "No such object : '{1}'", name);
      return 3;
    }
    taken = TakeOut(entry);
  }
  Finish(taken, false);
  return 0;
}

// One object at a time, the last added first; the ones added earlier stay reachable while
// the later ones end.
uint32_t ObjectManager::RemoveAll() {
  for (;;) {
    TakenOut taken;
    {
      RecursiveRWLock::WriteGuard guard(&lock_);
      if (sequence_.empty()) break;
      taken = TakeOut(std::prev(sequence_.end())->second->nameEntry);
    }
    Finish(taken, true);
  }
  return 0;
}

// Takes a record out of all four tables; a factory entry goes whichever object it names now.
// Called under the write lock.
ObjectManager::TakenOut ObjectManager::TakeOut(NameTable::iterator entry) {
  TakenOut taken;
  taken.record = entry->second;
  ObjectData& record = *taken.record;
  for (const String& id : record.interfaceIds) {
    auto held = interfaces_.find(std::string_view(id));
    if (held == interfaces_.end()) continue;
    held->second.erase(&record);
    if (held->second.empty()) interfaces_.erase(held);
  }
  for (const String& classId : record.factoryClassIds) {
    auto held = factories_.find(std::string_view(classId));
    if (held != factories_.end()) factories_.erase(held);
  }
  sequence_.erase(record.sequence);
  taken.name = names_.extract(entry);
  return taken;
}

// The rest of a removal, outside the lock: handler lists (waiting for calls in flight), owner,
// reference, library.
void ObjectManager::Finish(TakenOut& taken, bool reportReferences) {
  ObjectData* record = taken.record;
  IObject* object = record->object;
  LeaveHandlerLists(object, *record);
  object->SetOwner(nullptr);
  const uint32_t count = object->Release();
  if (reportReferences && count != 0) {
    CX_LOG(CX::Log::kWarning, kTag, "Reference count not 0 for '{1}' ({2})", taken.name.key(),
           static_cast<int32_t>(count));
  }
  DiscardLibrary(record->library);
  DiscardOnProcessHeap(record);
}

// The caller owns the reference added.
IObject* ObjectManager::GetObject(const char* name) {
  RecursiveRWLock::ReadGuard guard(&lock_);
  auto entry = names_.find(Key(name));
  if (entry == names_.end()) {
    CX_LOG(CX::Log::kDebug, kTag, "No such object : '{1}'", name);
    return nullptr;
  }
  IObject* object = entry->second->object;
  object->AddRef();
  return object;
}

// Through the factory that was listed last for the class id.
IObject* ObjectManager::CreateObject(const char* classId) {
  RecursiveRWLock::ReadGuard guard(&lock_);
  auto entry = factories_.find(Key(classId));
  if (entry == factories_.end()) {
    CX_LOG(CX::Log::kError, kTag, "No factory for object : '{1}'", classId);
    return nullptr;
  }
  IObjectFactory* factory = Z::QueryInterface<IObjectFactory>(entry->second->object);
  if (factory == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Invalid factory for object : '{1}'", classId);
    return nullptr;
  }
  IObject* made = factory->Create(classId);
  factory->Release();
  return made;
}

// The earliest added object that offers the id answers, so every caller gets the same one.
IInterface* ObjectManager::GetInterface(const char* interfaceId) {
  RecursiveRWLock::ReadGuard guard(&lock_);
  auto entry = interfaces_.find(Key(interfaceId));
  if (entry == interfaces_.end()) {
    CX_LOG(CX::Log::kDebug, kTag, "No such interface : '{1}'", interfaceId);
    return nullptr;
  }
  return (*entry->second.begin())->object->QueryInterface(interfaceId);
}

uint64_t ObjectManager::SequenceNumber(const char* name) const {
  RecursiveRWLock::ReadGuard guard(&lock_);
  auto entry = names_.find(Key(name));
  return entry != names_.end() ? entry->second->sequence : 0;
}

uint32_t ObjectManager::ForEach(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                                const char* const* classIds, const char* const* interfaceIds) const {
  return Walk(callback, context, stopOnError, reverse, classIds, interfaceIds);
}

uint32_t ObjectManager::ForEach(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                                const char* const* classIds, const char* const* interfaceIds) {
  return Walk(callback, context, stopOnError, reverse, classIds, interfaceIds);
}

// The read lock is held for the whole walk, callbacks included; a callback may look up or add
// objects, but must not remove the one it is given. A walk for one interface id alone, the
// usual one, follows that id's set, which holds the same records in the same order as the
// sequence table filtered by the id: it asks no object what it offers.
uint32_t ObjectManager::Walk(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                             const char* const* classIds, const char* const* interfaceIds) const {
  if (callback == nullptr) return 16;
  RecursiveRWLock::ReadGuard guard(&lock_);
  const bool byIndex = classIds == nullptr && interfaceIds != nullptr && interfaceIds[0] != nullptr &&
                       interfaceIds[1] == nullptr;
  const auto visit = [&](const ObjectData* record, bool filter) -> uint32_t {
    IObject* object = record->object;
    if (filter && classIds != nullptr && !IsListed(classIds, object->GetClassId())) return 0;
    if (filter && interfaceIds != nullptr && !OffersOneOf(object, interfaceIds)) return 0;
    object->AddRef();
    const uint32_t status = callback(context, object);
    object->Release();
    return stopOnError ? status : 0;
  };
  const auto walk = [&](const auto& table, auto recordOf, bool filter) -> uint32_t {
    if (reverse) {
      for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (const uint32_t status = visit(recordOf(*it), filter); status != 0) return status;
      }
    } else {
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (const uint32_t status = visit(recordOf(*it), filter); status != 0) return status;
      }
    }
    return 0;
  };
  if (byIndex) {
    // Nobody offers the id: no callback runs, so nothing can be added that would.
    const auto entry = interfaces_.find(std::string_view(interfaceIds[0]));
    if (entry == interfaces_.end()) return 0;
    return walk(entry->second, [](const ObjectData* record) { return record; }, false);
  }
  return walk(sequence_, [](const SequenceTable::value_type& entry) { return entry.second; }, true);
}

}  // namespace Z
