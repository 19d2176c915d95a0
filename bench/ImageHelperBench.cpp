// A process start's image made from the driver's record: the image object, about 25 properties
// from the record's values, the start record copied, the volume designators asked for the
// volume, then the process manager's completion, an in-memory property cache's load and save and
// the ancestry's evaluation. Beside it, the same property set written straight into a props
// collection, which is what the record's facts cost without the services around them.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "hub/ImageHelper.h"
#include "hub/Operation.h"
#include "platform/emu/Volumes.h"
#include "process/Image.h"
#include "process/Manager.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/UtilTime.h"
#include "storage/IPropsCache.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/StartedDesignators.h"
#include "tests/support/TempFolder.h"
#include "values/PropsV1.h"

namespace {

// A cache that knows every file: Load merges what it keeps, Save only asks for the props.
class MemoryCache final : public TestSupport::QuietPlugin<MemoryCache, Z::Props::IPropsCache> {
 public:
  static constexpr const char* kClassId = "Z.Bench.MemoryCache";

  MemoryCache() : kept_(Z::Props::PropsV1::Create()) {
    (void)kept_->SetString("version.company_name", "The Vendor");
    (void)kept_->SetString("fingerprint.sha256", "4F0B9C1D2E3A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9A0B1C2D3E");
    (void)kept_->SetUInt32("file.type", 2);
  }
  ~MemoryCache() override { kept_->Release(); }

  uint32_t Load(Z::IObject* owner) override {
    auto* props = Z::QueryInterface<Z::Props::IProps>(owner);
    if (props == nullptr) return 16;
    (void)props->Merge(kept_);
    props->Release();
    return 0;
  }
  uint32_t Save(Z::IObject* owner) override {
    auto* props = Z::QueryInterface<Z::Props::IProps>(owner);
    if (props == nullptr) return 16;
    benchmark::DoNotOptimize(props->Count());
    props->Release();
    return 0;
  }
  uint32_t BeginVolumeEnumeration(void**) override { return 20; }
  uint32_t EndEnumeration(void*) override { return 20; }
  uint32_t NextVolume(void*, uint64_t*, uint8_t*, char*, char*, uint32_t*, uint32_t*) override { return 20; }
  uint32_t NextVolume(void*, uint64_t*, uint8_t*, Z::WChar*, Z::WChar*, uint32_t*, uint32_t*) override { return 20; }
  uint32_t BeginFileEnumeration(void**, const Z::WChar*) override { return 20; }
  uint32_t BeginFileEnumeration(void**, const char*) override { return 20; }
  uint32_t BeginFileEnumeration(void**, const uint8_t*) override { return 20; }
  uint32_t EndFileEnumeration(void*) override { return 20; }
  uint32_t NextFile(void*, Z::Props::IProps*) override { return 20; }
  uint32_t Clean() override { return 20; }
  uint32_t FlushAsyncOperations() override { return 20; }
  uint32_t LoadByPath(const Z::WChar*, const Z::WChar*, Z::Props::IProps*) override { return 20; }
  uint32_t LoadByFileID(const Z::WChar*, uint64_t, Z::Props::IProps*) override { return 20; }

 private:
  Z::Props::PropsV1* kept_;
};

// C: as \Device\HarddiskVolume3 on NTFS, known to the designators, the time service, the cache
// and a started process manager, with the helper initialised over them.
class Kit {
 public:
  Kit() : objects_(Z::ObjectManager::Make(nullptr)) {
    // The image class registers itself from its own file, which this program must link: making
    // one here is what links it.
    if (Z::IObject* image = Z::Image::Image::Create(nullptr)) image->Release();
    Platform::Emu::VolumeConfig config;
    config.deviceName = u"\\Device\\HarddiskVolume3";
    config.driveLetter = u'C';
    config.hostFolder = folder_.Path().string();
    (void)Platform::Emu::Volumes::Instance().Add(config);
    TestSupport::VolumeFacts facts;
    facts.ntName = config.deviceName;
    facts.dosName = u"C:";
    facts.guidName = u"\\??\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}";
    facts.journalId = 0x1D0000C0FFEE;
    Own(Z::SDK::GlobalObjectFactory::Make(nullptr));
    Own(TestSupport::FakeDriverLink::Make(nullptr));
    designators_ = Z::Paths::VolumeDesignators::Make(nullptr);
    (void)objects_->AddObject(designators_);
    (void)designators_->Start();
    (void)TestSupport::Arrive(designators_, facts);
    Own(Z::Util::Time::Make(nullptr));
    Own(MemoryCache::Make(nullptr));
    manager_ = Z::Process::Manager::Make(nullptr);
    (void)objects_->AddObject(manager_);
    (void)manager_->Start();
    (void)manager_->PostStart();
    ok_ = helper_.Init(objects_) == 0;
  }
  ~Kit() {
    (void)helper_.Uninit();
    (void)manager_->Stop();
    manager_->Release();
    (void)designators_->Stop();
    designators_->Release();
    objects_->RemoveAll();
    objects_->Release();
    Platform::Emu::Volumes::Instance().Clear();
  }

  bool Ok() const { return ok_; }
  Z::QB::ImageHelper& Helper() { return helper_; }

 private:
  void Own(Z::IObject* object) {
    (void)objects_->AddObject(object);
    object->Release();
  }

  TestSupport::TempFolder folder_;
  Z::ObjectManager* objects_;
  Z::Paths::VolumeDesignators* designators_ = nullptr;
  Z::Process::Manager* manager_ = nullptr;
  Z::QB::ImageHelper helper_;
  bool ok_ = false;
};

void BM_CreateImageOfAProcessStart(benchmark::State& state) {
  Kit kit;
  if (!kit.Ok()) {
    state.SkipWithError("the helper did not initialise");
    return;
  }
  const TestSupport::BuiltRecord record = TestSupport::RecordBuilder::ProcessStart().Build();
  Z::QB::Operation operation(record.Record(), record.Size());
  Z::String puid;
  uint64_t startTime = 0;
  for (auto _ : state) {
    Z::IObject* image = nullptr;
    if (kit.Helper().CreateImage(&operation, &image, true, &puid, &startTime) != 0) {
      state.SkipWithError("CreateImage failed");
      break;
    }
    image->Release();
  }
}
BENCHMARK(BM_CreateImageOfAProcessStart);

// Baseline: the helper's and the cache's properties with the record's values, set by name into
// a fresh collection.
void BM_SamePropertiesIntoProps(benchmark::State& state) {
  constexpr uint8_t kGuid[16] = {0x6b, 0x29, 0xfc, 0x40, 0xca, 0x47, 0x10, 0x67,
                                 0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda};
  for (auto _ : state) {
    Z::Props::PropsV1* props = Z::Props::PropsV1::Create();
    props->SetBool("active", true);
    props->SetInt64("scan_id", 77);
    props->SetUInt32("parent_pid", 4);
    props->SetUInt32("signature.level", 0);
    props->SetFlag("signature.level", 1);
    props->SetUInt64("file.size", 4096);
    props->SetFlag("file.size", 1);
    props->SetString("file.ntpath", "\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
    props->SetString("file.path", "C:\\Windows\\notepad.exe");
    props->SetUInt32("volume.serialnumber", 0x1234ABCD);
    props->SetUInt32("volume.filesystem", 2);
    props->SetInt64("volume.ntfs_journal_id", 0x1D0000C0FFEE);
    props->SetInt64("file.ntfs_id", 0x0001000000000123);
    props->SetInt64("file.ntfs_usn", 0x4000);
    props->SetBlob("volume.guid", kGuid, 16);
    props->SetUInt32("flags", 0);
    props->SetBool("volume.hotplug", false);
    props->SetFlag("volume.hotplug", 1);
    props->SetBool("file.zone_identifier", false);
    props->SetUInt32("volume.type", 1);
    props->SetUInt64("start_time", 1655526400000);
    props->SetUInt64("start_time_ns", 133000000000000000);
    props->SetUInt32("pid", 1000);
    props->SetString("cmdline", "notepad.exe C:\\notes.txt");
    props->SetString("user.sid", "S-1-5-18");
    props->SetString("puid", "101112131415161718191A1B1C1D1E1F");
    props->SetString("version.company_name", "The Vendor");
    props->SetString("fingerprint.sha256", "4F0B9C1D2E3A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9A0B1C2D3E");
    props->SetUInt32("file.type", 2);
    benchmark::DoNotOptimize(props);
    props->Release();
  }
}
BENCHMARK(BM_SamePropertiesIntoProps);

}  // namespace

BENCHMARK_MAIN();
