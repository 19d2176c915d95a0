#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "cx/WideString.h"
#include "sdk/IObjectManager.h"
#include "sdk/Object.h"
#include "sdk/RecursiveRWLock.h"
#include "sdk/STLAlloc.h"
#include "sdk/ZMem.h"

namespace Z {

namespace Util {
class DynLib;
}  // namespace Util

class IObjectFactory;
class InterfaceList;

// The live objects of one SDK run, in four tables: by the order they were added, by name, by
// interface id and by the class ids their factories make. What an object offers is read once,
// when it is added, so lookups never ask the objects. Made only by the SDK, not through the
// class registry. Handlers that an added object offers are entered in the process-wide
// handler lists before the object reaches the tables.
class ObjectManager final : public Object<ObjectManager, IObjectManager> {
 public:
  static constexpr const char* kClassId = "Z.ObjectManager";

  ObjectManager();
  // Releases every object still held, the last added first.
  ~ObjectManager() override;

  uint32_t AddObject(const WChar* modulePath, const char* classId) override;
  uint32_t AddObject(const char* classId) override;
  uint32_t AddObject(IObject* object) override;
  uint32_t RemoveObject(const char* name) override;
  uint32_t RemoveAll() override;
  IObject* GetObject(const char* name) override;
  IObject* CreateObject(const char* classId) override;
  IInterface* GetInterface(const char* interfaceId) override;
  uint32_t ForEach(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                   const char* const* classIds, const char* const* interfaceIds) const override;
  uint32_t ForEach(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                   const char* const* classIds, const char* const* interfaceIds) override;

  // The number the object of that name was added under (the first add is 1), or 0 when no
  // object has the name; for diagnostics.
  uint64_t SequenceNumber(const char* name) const;

  // Byte-wise order of ids, looked up without making a string.
  struct ByteLess {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const noexcept { return left < right; }
  };

  template <typename T>
  using ApiAlloc = ZMem::STLAlloc<T, ZMem::kApi>;
  using IdSet = std::set<String, ByteLess, ApiAlloc<String>>;

  struct ObjectData;
  // Records of the objects that offer one interface, the earliest added first.
  struct BySequence {
    bool operator()(const ObjectData* left, const ObjectData* right) const noexcept;
  };
  using RecordSet = std::set<ObjectData*, BySequence, ApiAlloc<ObjectData*>>;
  using SequenceTable =
      std::map<uint64_t, ObjectData*, std::less<>, ApiAlloc<std::pair<const uint64_t, ObjectData*>>>;
  using NameTable = std::map<String, ObjectData*, ByteLess, ApiAlloc<std::pair<const String, ObjectData*>>>;
  using InterfaceTable = std::map<String, RecordSet, ByteLess, ApiAlloc<std::pair<const String, RecordSet>>>;
  using FactoryTable = NameTable;

  // One object in the tables; the manager holds one reference to it and owns the library it
  // came from.
  struct ObjectData {
    IObject* object = nullptr;
    Util::DynLib* library = nullptr;
    uint64_t sequence = 0;
    IdSet interfaceIds;
    IdSet factoryClassIds;
    // The handler lists this object was entered in when it was added; only those are left.
    bool inFilterList = false;
    bool inNotificationList = false;
    // The name-table entry, valid while the record is in the tables.
    NameTable::iterator nameEntry{};
  };

 private:
  struct Pending;
  struct TakenOut;

  uint32_t Add(IObject* object, Util::DynLib* library);
  bool Prepare(IObject* object, IObjectFactory* factory, const InterfaceList& ids, Pending& pending);
  uint32_t EnterHandlerLists(IObject* object, ObjectData& record);
  void LeaveHandlerLists(IObject* object, const ObjectData& record);
  bool EnterTables(Pending& pending);
  TakenOut TakeOut(NameTable::iterator entry);
  void Finish(TakenOut& taken, bool reportReferences);
  uint32_t Walk(ForEachCallback callback, void* context, bool stopOnError, bool reverse,
                const char* const* classIds, const char* const* interfaceIds) const;

  uint64_t sequenceCounter_ = 0;
  SequenceTable sequence_;
  NameTable names_;
  InterfaceTable interfaces_;
  FactoryTable factories_;
  mutable RecursiveRWLock lock_{400};
};

}  // namespace Z
