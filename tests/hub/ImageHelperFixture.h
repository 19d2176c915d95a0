/*
 * Runs a record through CreateImage and lets a test read the resulting image by property name.
 * SetUp registers the services in one object manager, starts the process manager and then
 * initialises the helper, which looks its interfaces up there. Create, reached directly or through
 * Start and Load, replaces the held image, and the short readers query its property interface, so
 * they need a call that made an image. TearDown unwinds this from the image down to the base
 * fixture.
 */
#pragma once
// A process manager in memory with the services the image helper takes (volume designators that
// know C:, the time service, one property cache), the helper initialised over them, and the
// image of the last CreateImage with its properties.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hub/ImageHelper.h"
#include "hub/Operation.h"
#include "process/Manager.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/UtilTime.h"
#include "tests/process/ImageFixture.h"
#include "tests/process/PropsServices.h"
#include "tests/support/RecordBuilder.h"
#include "values/IProps.h"

namespace HubTests {

using Strings = std::vector<std::string>;
using TestSupport::BuiltRecord;
using TestSupport::ImageLoadFacts;
using TestSupport::ProcessStartFacts;
using TestSupport::RecordBuilder;

class ImageHelperFixture : public ImageTests::ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    objects_ = Z::ObjectManager::Make(nullptr);
    factory_ = Z::SDK::GlobalObjectFactory::Make(nullptr);
    // The fixture keeps its own reference beside the object manager's, as it does for the
    // designators and the process manager, and gives it back in TearDown.
    ASSERT_EQ(objects_->AddObject(factory_), 0u);
    designators_ = PropsServices::Designators::Make(nullptr);
    ASSERT_EQ(objects_->AddObject(designators_), 0u);
    Own(Z::Util::Time::Make(nullptr));
    Own(PropsServices::Cache<1>::Make(nullptr, "cache", &trail_));
    manager_ = Z::Process::Manager::Make(nullptr);
    ASSERT_EQ(objects_->AddObject(manager_), 0u);
    ASSERT_EQ(manager_->Start(), 0u);
    ASSERT_EQ(manager_->PostStart(), 0u);
    ASSERT_EQ(helper_.Init(objects_), 0u);
  }
  void TearDown() override {
    // The image goes first, while the services it was built with are still there.
    Drop();
    EXPECT_EQ(helper_.Uninit(), 0u);
    EXPECT_EQ(manager_->Stop(), 0u);
    objects_->RemoveAll();
    objects_->Release();
    manager_->Release();
    designators_->Release();
    factory_->Release();
    ImageFixture::TearDown();
  }
  // Hands the creation reference over to the object manager, so TearDown has nothing to release
  // for this object.
  void Own(Z::IObject* object) {
    ASSERT_EQ(objects_->AddObject(object), 0u);
    object->Release();
  }
  // props_made_ is a second reference to the same object, so both are released. Testing made_ is
  // enough because Create sets the two together.
  void Drop() {
    if (made_ == nullptr) return;
    props_made_->Release();
    made_->Release();
    made_ = nullptr;
    props_made_ = nullptr;
  }

  uint32_t Create(const BuiltRecord& record, bool start) {
    Drop();
    Z::QB::Operation operation(record.Record(), record.Size());
    // Marker values: "as given" and 12345 still being there after the call shows that the helper
    // left the outputs alone.
    puid_ = "as given";
    startTime_ = 12345;
    const uint32_t status = helper_.CreateImage(&operation, &made_, start, &puid_, &startTime_);
    // Without an image props_made_ stays null, and the readers below would dereference it.
    if (made_ != nullptr) props_made_ = Z::QueryInterface<Z::Props::IProps>(made_);
    return status;
  }
  uint32_t Start(const ProcessStartFacts& facts = {}) {
    return Create(RecordBuilder::ProcessStart(facts).Build(), true);
  }
  uint32_t Load(const ImageLoadFacts& facts = {}) { return Create(RecordBuilder::ImageLoad(facts).Build(), false); }

  bool Has(uint32_t type, const char* name) const { return props_made_->IsType(type, name); }
  // The default makes a missing number stand out: an absent property reads as 0xDEAD and not as 0.
  uint32_t U32(const char* name) const { return props_made_->GetUInt32(name, nullptr, 0xDEAD); }
  uint64_t U64(const char* name) const { return props_made_->GetUInt64(name, nullptr, 0xDEAD); }
  int64_t I64(const char* name) const { return props_made_->GetInt64(name, nullptr, 0xDEAD); }
  // Absent and false read alike here; Has or Flag tells them apart.
  bool Bool(const char* name) const { return props_made_->GetBool(name, nullptr, false); }
  uint8_t Flag(const char* name) const { return props_made_->GetFlag(name, nullptr); }
  // An absent text gives "(none)" and a present empty one gives "", so tests can tell the two
  // apart.
  std::string Text(const char* name) const {
    if (!Has(Z::Props::kTypeString, name)) return "(none)";
    return props_made_->GetString(name, nullptr, nullptr)->Chars();
  }
  // The helper's own error lines, without those of the process manager's completion.
  Strings HelperErrors() const {
    Strings errors;
    const Strings messages = log_.Messages();
    const Strings tags = log_.Tags();
    const std::vector<uint32_t> levels = log_.Levels();
    // The three lists are read in parallel, with index i describing the same log line in each.
    for (size_t i = 0; i < messages.size(); ++i) {
      if (levels[i] == 1 && tags[i] == Z::QB::ImageHelper::kTag) errors.push_back(messages[i]);
    }
    return errors;
  }
  std::vector<uint8_t> Guid() const {
    // An absent GUID gives an empty vector, which tests compare against for "not written".
    if (!Has(Z::Props::kTypeBlob, "volume.guid")) return {};
    const Z::Props::View* blob = props_made_->GetBlob("volume.guid", nullptr, nullptr);
    return std::vector<uint8_t>(blob->Bytes(), blob->Bytes() + blob->length);
  }

  Z::ObjectManager* objects_ = nullptr;
  Z::SDK::GlobalObjectFactory* factory_ = nullptr;
  PropsServices::Designators* designators_ = nullptr;
  Z::Process::Manager* manager_ = nullptr;
  PropsServices::Trail trail_;
  Z::QB::ImageHelper helper_;
  Z::IObject* made_ = nullptr;
  Z::Props::IProps* props_made_ = nullptr;
  Z::String puid_;
  uint64_t startTime_ = 0;
};

}  // namespace HubTests
