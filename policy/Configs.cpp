#include "policy/Configs.h"

#include <cstring>

#include "policy/IConfigUpdater.h"
#include "policy/PluginConfigs.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "values/JSONFile.h"
#include "values/Value.h"

namespace Z::Policy {
namespace {

const SDK::ClassRegistration kRegistration{Configs::kClassId, &Configs::Factory};

// The first entry whose "name" is the name, byte for byte, or null.
IValue* FindEntry(IValue* plugins, const char* name) {
  const int32_t count = plugins->ArrayCount();
  for (int32_t i = 0; i < count; ++i) {
    IValue* entry = plugins->Element(i);
    const IValue* held = static_cast<const IValue*>(entry)->Member("name");
    if (held->IsString() && std::strcmp(held->GetString(""), name) == 0) return entry;
  }
  return nullptr;
}

// A new entry {"name": name, "config": config}, taking a reference to the config; null without
// memory.
IValue* NewEntry(const char* name, IValue* config) {
  IValue* entry = Value::New();
  if (entry == nullptr) return nullptr;
  if (entry->SetObject() == 0 && entry->AddMember("name", false)->SetString(name) == 0 &&
      entry->SetMember(config, "config", false) == 0)
    return entry;
  entry->Release();
  return nullptr;
}

}  // namespace

Configs::Configs() = default;

Configs::~Configs() {
  if (document_ != nullptr) document_->Release();
}

// ---- Plug-in phases ---------------------------------------------------------------------------

// Configurations stored before a start or during a run do not outlive it; the plug-ins keep
// what they took.
void Configs::DropDocument() {
  IValue* dropped = nullptr;
  {
    SRWExclusiveGuard guard(documentLock_);
    dropped = document_;
    document_ = nullptr;
  }
  if (dropped != nullptr) dropped->Release();
}

uint32_t Configs::Start() {
  DropDocument();
  return 0;
}

uint32_t Configs::Stop() {
  DropDocument();
  return 0;
}

// The manager sets the owner under its own lock while it adds the store, before anyone can
// reach it; it clears the owner outside that lock, which is when a look-up may be running.
void Configs::SetOwner(IObjectManager* owner) {
  if (owner != nullptr) {
    Object::SetOwner(owner);
    return;
  }
  SRWExclusiveGuard guard(ownerLock_);
  Object::SetOwner(nullptr);
}

// ---- The stored document (document lock held) -------------------------------------------------

IValue* Configs::Document() {
  if (document_ == nullptr) document_ = Value::New();
  return document_;
}

// The document's "plugins" array, made as needed; null without memory.
IValue* Configs::Plugins() {
  IValue* document = Document();
  if (document == nullptr) return nullptr;
  IValue* plugins = document->Member("plugins");
  if (!plugins->IsArray() && plugins->SetArray() != 0) return nullptr;
  return plugins;
}

// Replaces the entry's configuration by a copy, or appends an entry; the copy is made first,
// so a failure leaves the document as it was.
uint32_t Configs::StoreEntry(const char* name, const IValue* config) {
  IValue* plugins = Plugins();
  if (plugins == nullptr) return 22;
  uint32_t status = 0;
  IValue* copy = Value::NewCopy(config, status);
  if (copy == nullptr) return status;
  if (IValue* entry = FindEntry(plugins, name)) {
    status = entry->SetMember(copy, "config", true);
  } else if (IValue* fresh = NewEntry(name, copy)) {
    status = plugins->InsertElement(fresh, -1);
    fresh->Release();
  } else {
    status = 22;
  }
  copy->Release();
  return status;
}

// ---- Dispatch ---------------------------------------------------------------------------------

IConfigUpdater* Configs::FindUpdater(const char* name) {
  IObject* object = nullptr;
  {
    SRWExclusiveGuard guard(ownerLock_);
    IObjectManager* owner = GetOwner();
    if (owner != nullptr) object = owner->GetObject(name);
  }
  if (object == nullptr) return nullptr;
  IConfigUpdater* updater = Z::QueryInterface<IConfigUpdater>(object);
  object->Release();
  return updater;
}

// A plug-in that is not loaded, or takes no configuration, is not a refusal.
bool Configs::Dispatch(const char* name, const IValue* config) {
  IConfigUpdater* updater = FindUpdater(name);
  if (updater == nullptr) return true;
  const uint32_t status = updater->UpdateConfig(config);
  updater->Release();
  return status == 0;
}

// ---- IConfigs ---------------------------------------------------------------------------------

uint32_t Configs::SetConfig(const char* name, const IValue* config) {
  if (name == nullptr || *name == '\0' || config == nullptr || !config->IsObject()) return 16;
  SRWExclusiveGuard guard(documentLock_);
  return StoreEntry(name, config);
}

// A failing entry ends the walk; the entries before it stay dispatched and stored.
uint32_t Configs::SetConfigs(const IValue* document) {
  if (document == nullptr) return 16;
  SRWExclusiveGuard dispatching(dispatchLock_);
  {
    SRWExclusiveGuard guard(documentLock_);
    if (Document() == nullptr) return 22;
  }
  return ForEachPluginConfig(document, [this](const IValue* name, const IValue* config) -> uint32_t {
    if (!Dispatch(name->GetString(""), config)) return 0;
    SRWExclusiveGuard guard(documentLock_);
    return StoreEntry(name->GetString(""), config);
  });
}

uint32_t Configs::GetConfig(const char* name, IValue** result) {
  if (name == nullptr || result == nullptr) return 16;
  SRWExclusiveGuard guard(documentLock_);
  IValue* plugins = Plugins();
  if (plugins == nullptr) {
    *result = nullptr;
    return 22;
  }
  const IValue* entry = FindEntry(plugins, name);
  if (entry == nullptr) return 3;
  uint32_t status = 0;
  IValue* config = Value::NewCopy(entry->Member("config"), status);
  IValue* made = config != nullptr ? NewEntry(name, config) : nullptr;
  if (config != nullptr) config->Release();
  *result = made;
  if (made == nullptr) return status != 0 ? status : 22;
  return 0;
}

uint32_t Configs::GetConfigs(IValue** result) {
  if (result == nullptr) return 16;
  IValue* made = Value::New();
  uint32_t status = made == nullptr ? 22 : 0;
  if (status == 0) {
    SRWSharedGuard guard(documentLock_);
    if (document_ != nullptr) status = made->CopyFrom(document_);
  }
  if (status != 0 && made != nullptr) {
    made->Release();
    made = nullptr;
  }
  *result = made;
  return status;
}

// The file is parsed before the store is touched: malformed text changes nothing.
template <typename Path>
uint32_t Configs::Load(Path path) {
  IValue* document = Value::New();
  if (document == nullptr) return 22;
  uint32_t status = ReadJSONFile(document, path);
  if (status == 0) status = SetConfigs(document);
  document->Release();
  return status;
}

uint32_t Configs::LoadFromFile(const char16_t* path) { return Load(path); }
uint32_t Configs::LoadFromFile(const char* path) { return Load(path); }

// The copy is taken under the shared lock, the file written without any.
template <typename Path>
uint32_t Configs::Save(Path path) {
  IValue* copy = nullptr;
  uint32_t status = GetConfigs(&copy);
  if (status != 0) return status;
  status = SaveJSONFile(copy, path);
  copy->Release();
  return status;
}

uint32_t Configs::SaveToFile(const char16_t* path) { return Save(path); }
uint32_t Configs::SaveToFile(const char* path) { return Save(path); }

}  // namespace Z::Policy
