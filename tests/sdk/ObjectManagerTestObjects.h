#pragma once
// Component objects for the object-manager tests: probes whose name and interfaces are chosen
// per test, factories that make probes, and a journal of the probes that ended.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hub/IFilterHandler.h"
#include "hub/INotificationHandler.h"
#include "sdk/IObjectFactory.h"
#include "sdk/Object.h"
#include "tests/sdk/TestObjects.h"

namespace ZTest {

// Names of the probes that ended, in the order they went.
class EndJournal {
 public:
  static EndJournal& Instance() {
    static EndJournal journal;
    return journal;
  }
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> names;
    names.swap(names_);
    return names;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// The references held on an object: its count after one more AddRef and Release.
inline uint32_t References(Z::IObject* object) {
  object->AddRef();
  return object->Release();
}

// Which of the three test interfaces a probe offers.
enum Offers : uint32_t { kAlpha = 1, kBeta = 2, kGamma = 4 };

// An object with a name of its own (its class id) that offers only the chosen interfaces.
// Alpha answers the probe's tag, so a test sees which object answered a lookup.
class Probe final : public Z::Object<Probe, IAlpha, IBeta, IGamma> {
 public:
  static constexpr const char* kClassId = "Z.Test.Probe";

  Probe(std::string name, uint32_t offers, int32_t tag = 0) : name_(std::move(name)), offers_(offers), tag_(tag) {}
  ~Probe() override { EndJournal::Instance().Note(name_); }

  static Probe* New(const std::string& name, uint32_t offers = kAlpha, int32_t tag = 0) {
    return Make(nullptr, name, offers, tag);
  }

  const char* GetClassId() const override { return name_.c_str(); }
  bool Supports(const char* id) const override { return Offered(id) && Object::Supports(id); }
  Z::IInterface* QueryInterface(const char* id) const override {
    return Offered(id) ? Object::QueryInterface(id) : nullptr;
  }
  Z::IInterface* QueryInterface(const char* id) override {
    return Offered(id) ? Object::QueryInterface(id) : nullptr;
  }
  void EnumInterfaces(Z::IInterfaceList* list) const override {
    if ((offers_ & kAlpha) != 0) list->Add(IAlpha::kInterfaceId);
    if ((offers_ & kBeta) != 0) list->Add(IBeta::kInterfaceId);
    if ((offers_ & kGamma) != 0) list->Add(IGamma::kInterfaceId);
  }

  int32_t Alpha() override { return tag_; }
  int32_t Beta() override { return tag_; }
  int32_t Gamma() override { return tag_; }

 private:
  bool Offered(const char* id) const {
    if (id == nullptr) return false;
    return ((offers_ & kAlpha) != 0 && std::strcmp(id, IAlpha::kInterfaceId) == 0) ||
           ((offers_ & kBeta) != 0 && std::strcmp(id, IBeta::kInterfaceId) == 0) ||
           ((offers_ & kGamma) != 0 && std::strcmp(id, IGamma::kInterfaceId) == 0);
  }

  std::string name_;
  uint32_t offers_;
  int32_t tag_;
};

// A factory under a name of its own that makes probes named after the class ids it lists,
// tagged with its own tag. It can stop offering the factory interface, as a broken one might.
class ProbeFactory final : public Z::Object<ProbeFactory, Z::IObjectFactory> {
 public:
  static constexpr const char* kClassId = "Z.Test.ProbeFactory";

  ProbeFactory(std::string name, std::vector<std::string> classIds, int32_t tag)
      : name_(std::move(name)), classIds_(std::move(classIds)), tag_(tag) {}
  ~ProbeFactory() override { EndJournal::Instance().Note(name_); }

  static ProbeFactory* New(const std::string& name, std::vector<std::string> classIds, int32_t tag = 0) {
    return Make(nullptr, name, std::move(classIds), tag);
  }

  const char* GetClassId() const override { return name_.c_str(); }
  Z::IInterface* QueryInterface(const char* id) const override {
    return broken ? nullptr : Object::QueryInterface(id);
  }
  Z::IInterface* QueryInterface(const char* id) override { return broken ? nullptr : Object::QueryInterface(id); }

  uint64_t GetCount() override { return classIds_.size(); }
  const char* GetName(uint64_t index) override {
    return index < classIds_.size() ? classIds_[index].c_str() : nullptr;
  }
  Z::IObject* Create(const char* classId) override {
    for (const std::string& id : classIds_) {
      if (id == classId) return Probe::New(id, kAlpha, tag_);
    }
    return nullptr;
  }

  bool broken = false;

 private:
  std::string name_;
  std::vector<std::string> classIds_;
  int32_t tag_;
};

// Which handler interfaces a handler probe offers.
enum HandlerOffers : uint32_t { kFilter = 1, kNotification = 2 };

// An object under a name of its own that offers the chosen handler interfaces of the operation
// hub, and IAlpha, answering its tag.
class HandlerProbe final
    : public Z::Object<HandlerProbe, Z::QB::IFilterHandler, Z::QB::INotificationHandler, IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.HandlerProbe";

  HandlerProbe(std::string name, uint32_t offers, int32_t tag) : name_(std::move(name)), offers_(offers), tag_(tag) {}
  ~HandlerProbe() override { EndJournal::Instance().Note(name_); }

  static HandlerProbe* New(const std::string& name, uint32_t offers = kFilter | kNotification, int32_t tag = 0) {
    return Make(nullptr, name, offers, tag);
  }

  const char* GetClassId() const override { return name_.c_str(); }
  bool Supports(const char* id) const override { return Offered(id); }
  Z::IInterface* QueryInterface(const char* id) const override {
    return Offered(id) ? Object::QueryInterface(id) : nullptr;
  }
  Z::IInterface* QueryInterface(const char* id) override {
    return Offered(id) ? Object::QueryInterface(id) : nullptr;
  }
  void EnumInterfaces(Z::IInterfaceList* list) const override {
    if ((offers_ & kFilter) != 0) list->Add(Z::QB::IFilterHandler::kInterfaceId);
    if ((offers_ & kNotification) != 0) list->Add(Z::QB::INotificationHandler::kInterfaceId);
    list->Add(IAlpha::kInterfaceId);
  }

  uint32_t OnFilter(const char*, const char*, Z::QB::IOperation*, bool, uint32_t, bool, uint64_t, uint64_t,
                    uint32_t, uint32_t*, uint32_t*, uint64_t*) override {
    return 0;
  }
  uint32_t OnNotification(const char*, const char*, Z::QB::IOperation*, uint32_t) override { return 0; }
  int32_t Alpha() override { return tag_; }

 private:
  bool Offered(const char* id) const {
    if (id == nullptr) return false;
    return ((offers_ & kFilter) != 0 && std::strcmp(id, Z::QB::IFilterHandler::kInterfaceId) == 0) ||
           ((offers_ & kNotification) != 0 && std::strcmp(id, Z::QB::INotificationHandler::kInterfaceId) == 0) ||
           std::strcmp(id, IAlpha::kInterfaceId) == 0;
  }

  std::string name_;
  uint32_t offers_;
  int32_t tag_;
};

}  // namespace ZTest
