// The certificate facts of a signed image on an emulated C: (one embedded signature under a
// trusted root, no catalog): cold, as GetProps computes them for an image object of its own
// (the trust check, the chain, the thumbprints and names, the image hash and catalog search),
// and from cache, when the property cache has already given the collection every fact. Beside
// them libcrypto's plain parse of the same signature blob (d2i_PKCS7 and free), the floor under
// any check that reads the signature at all.
#include <benchmark/benchmark.h>
#include <openssl/pkcs7.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/emu/Authenticode.h"
#include "platform/emu/Volumes.h"
#include "process/Image.h"
#include "providers/Certificate.h"
#include "sdk/QueryInterface.h"
#include "tests/providers/PEImageFixture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/SignedFiles.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"

namespace {

using TestSupport::Bytes;
namespace Signing = TestSupport::Signing;

void WriteHost(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// C: with a signed Tools\app.exe, the root in the trust folder and a provider switched on.
class Setup {
 public:
  Setup() {
    std::filesystem::create_directories(volume_.Path() / "Tools");
    std::filesystem::create_directories(volume_.Path() /
                                        "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}");
    Platform::Emu::VolumeConfig config;
    config.deviceName = u"\\Device\\HarddiskVolume70";
    config.driveLetter = u'C';
    config.hostFolder = volume_.Path().string();
    Platform::Emu::Volumes::Instance().Add(config);
    const Signing::Identity root = Signing::Identity::Root("Bench Root");
    const Signing::Identity signer = root.Issue("Bench Signer");
    WriteHost(roots_.Path() / "root.cer", root.Der());
    Platform::Emu::Authenticode::SetTrustRootFolder(roots_.Path().string());
    const Bytes image = Signing::SignPE(PEImageTests::BuildPEFile({.codeSize = 0x10000}).bytes, {&signer});
    WriteHost(volume_.Path() / "Tools" / "app.exe", image);
    uint32_t offset = 0, size = 0;
    std::memcpy(&offset, image.data() + 0x80 + 24 + 144, 4);
    std::memcpy(&size, image.data() + 0x80 + 24 + 148, 4);
    blob_.assign(image.begin() + offset + 8, image.begin() + offset + size);
    provider_ = Z::PropsProvider::Certificate::Create();
    provider_->Start();  // resolves the system procedures; no SDK, no database
    TestSupport::JsonValue on(R"({"status": 1})");
    provider_->UpdateConfig(on.get());
  }
  ~Setup() {
    provider_->Release();
    Platform::Emu::Authenticode::SetTrustRootFolder("");
    Platform::Emu::Volumes::Instance().Remove(u"\\Device\\HarddiskVolume70");
  }

  Z::PropsProvider::Certificate* Provider() const { return provider_; }
  const Bytes& Blob() const { return blob_; }

 private:
  TestSupport::TempFolder volume_;
  TestSupport::TempFolder roots_;
  Bytes blob_;
  Z::PropsProvider::Certificate* provider_ = nullptr;
};

Setup& TheSetup() {
  static Setup* setup = new Setup();
  return *setup;
}

// One image object with the file's path; `facts` from a previous run when given.
uint32_t Facts(Z::Props::IProps* cached) {
  Z::IObject* object = Z::Image::Image::Create(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(object);
  if (cached != nullptr) props->CopyFrom(cached);
  props->SetString("file.path", "C:\\Tools\\app.exe");
  const uint32_t status = TheSetup().Provider()->GetProps(object, nullptr);
  const bool available = props->GetBool("signature.available", nullptr, false);
  props->Release();
  object->Release();
  return status == 0 && available ? 0 : 1;
}

void Cold(benchmark::State& state) {
  for (auto _ : state) {
    if (Facts(nullptr) != 0) {
      state.SkipWithError("not signed");
      break;
    }
  }
}

void FromCache(benchmark::State& state) {
  Z::IObject* first = Z::Image::Image::Create(nullptr);
  auto* facts = Z::QueryInterface<Z::Props::IProps>(first);
  facts->SetString("file.path", "C:\\Tools\\app.exe");
  TheSetup().Provider()->GetProps(first, nullptr);
  for (auto _ : state) {
    if (Facts(facts) != 0) {
      state.SkipWithError("not signed");
      break;
    }
  }
  facts->Release();
  first->Release();
}

void Pkcs7Parse(benchmark::State& state) {
  const Bytes& blob = TheSetup().Blob();
  for (auto _ : state) {
    const unsigned char* p = blob.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size()));
    if (p7 == nullptr) {
      state.SkipWithError("no PKCS#7");
      break;
    }
    benchmark::DoNotOptimize(p7);
    PKCS7_free(p7);
  }
}

BENCHMARK(Cold)->Name("CertificateFacts/cold");
BENCHMARK(FromCache)->Name("CertificateFacts/from_cache");
BENCHMARK(Pkcs7Parse)->Name("CertificateFacts/baseline_d2i_PKCS7");

}  // namespace
BENCHMARK_MAIN();
