#pragma once
#include <cstdint>

#include "platform/Synchronization.h"
#include "policy/IConfigs.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Policy {

class IConfigUpdater;

// The plug-in configuration store: one document for all plug-ins of a running SDK, each entry
// handed to the plug-in of its name through IConfigUpdater and kept only when accepted. The
// host reaches it through the object manager ("Z.Policy.IConfigs"); no component calls it.
// Start and Stop drop the document. A store that no object manager holds stores without
// dispatching.
//
// Any thread may call it. Three locks, taken in this order and never the other way:
//   dispatch  serialises SetConfigs and is held across each plug-in's UpdateConfig, so that
//             plug-ins hear configurations in the order they are stored;
//   owner     held across each look-up in the object manager; clearing the owner waits for it,
//             so the manager is never used once it has let the store go;
//   document  guards the stored document and is held for nothing but work on it, so Start and
//             Stop, which the SDK runs under its own lock, never wait for a plug-in (the SDK's
//             own UpdateConfig waits for that lock).
// An UpdateConfig may read the store but must not call SetConfigs or LoadFromFile.
class Configs final : public Object<Configs, IPlugin, IConfigs> {
 public:
  static constexpr const char* kClassId = "Z.Policy.Configs";

  // A new empty store with one reference, or null without memory; the registered factory is
  // Factory, which also takes an outer object.
  static Configs* Create() { return Make(nullptr); }

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  // IConfigs. Statuses: 16 a document, entry or value not of the form (SetConfig also refuses
  // a null or empty name); 3 no entry of that name; 13 a file that cannot be opened or saved;
  // 22 no memory; the JSON reader's and writer's and the save path's statuses.
  uint32_t SetConfig(const char* name, const IValue* config) override;
  uint32_t LoadFromFile(const char16_t* path) override;
  uint32_t LoadFromFile(const char* path) override;
  uint32_t SetConfigs(const IValue* document) override;
  uint32_t GetConfig(const char* name, IValue** result) override;
  uint32_t SaveToFile(const char16_t* path) override;
  uint32_t SaveToFile(const char* path) override;
  uint32_t GetConfigs(IValue** result) override;

  void SetOwner(IObjectManager* owner) override;

 private:
  friend class Object<Configs, IPlugin, IConfigs>;
  Configs();
  ~Configs() override;

  // Hands a configuration to the plug-in of that name; false when the plug-in refused it.
  bool Dispatch(const char* name, const IValue* config);
  // The plug-in's updater with one reference, or null when there is none to tell.
  IConfigUpdater* FindUpdater(const char* name);
  // Work on the document, under the document lock.
  IValue* Document();
  IValue* Plugins();
  uint32_t StoreEntry(const char* name, const IValue* config);
  void DropDocument();
  template <typename Path>
  uint32_t Load(Path path);
  template <typename Path>
  uint32_t Save(Path path);

  IValue* document_ = nullptr;
  Platform::SRWLOCK dispatchLock_;
  Platform::SRWLOCK ownerLock_;
  Platform::SRWLOCK documentLock_;
};

}  // namespace Z::Policy
