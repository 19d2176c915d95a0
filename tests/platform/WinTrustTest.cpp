// The trust and catalog calls as both backends answer them: files whose signatures no trusted
// root vouches for, the catalog hash of an image beside the kit's own image hash, certificate
// names, and the catalog administrator's refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/WinTrust.h"
#include "tests/providers/PEImageFixture.h"
#include "tests/support/SignedFiles.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Signing::Identity;

// googletest builds a new fixture object for each test, so every test writes into a folder of its
// own and no image or name carries over from one test to the next.
class WinTrustTest : public ::testing::Test {
 protected:
  std::u16string Write(const std::string& name, const Bytes& bytes) {
    const std::filesystem::path path = folder_.Path() / name;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path goes back to a test that opens it. An earlier file of
    // the same name is replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return TestSupport::Wide(path.string());
  }
  // The caller owns the handle and closes it. A failed open gives kInvalidHandleValue, which the
  // tests rule out before they use the handle.
  static Platform::HANDLE Open(const std::u16string& path) {
    return Platform::CreateFileW(path.c_str(), Platform::kGenericRead, Platform::kFileShareRead, nullptr,
                                 Platform::kOpenExisting, 0, nullptr);
  }
  // The embedded check of the file's primary signature, its state closed again.
  static int32_t VerifyFile(const std::u16string& path, Platform::HANDLE file) {
    // The structure only points at the path's characters and at the open file, so both must
    // outlive the verifying and the closing call.
    Platform::WINTRUST_FILE_INFO info{sizeof info, path.c_str(), file, nullptr};
    Platform::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = Platform::kWtdUiNone;
    data.fdwRevocationChecks = Platform::kWtdRevokeNone;
    data.dwUnionChoice = Platform::kWtdChoiceFile;
    data.pInfo = &info;
    data.dwStateAction = Platform::kWtdStateActionVerify;
    data.dwProvFlags = Platform::kWtdCacheOnlyUrlRetrieval;
    const int32_t result = Platform::WinVerifyTrust(nullptr, &Platform::kWintrustActionGenericVerifyV2, &data);
    // The close must get the same structure as the verify, because the first call leaves its state
    // there. The verdict is already in `result`, since the second call answers for the closing
    // alone.
    data.dwStateAction = Platform::kWtdStateActionClose;
    EXPECT_EQ(Platform::WinVerifyTrust(nullptr, &Platform::kWintrustActionGenericVerifyV2, &data), 0);
    return result;
  }

  TestSupport::TempFolder folder_;
};

TEST_F(WinTrustTest, UnsignedAndUnvouchedImagesAreNotTrusted) {
  // This root is made up on the spot, so no machine's store of trusted roots can hold it. The
  // second image therefore carries a real signature whose chain ends nowhere trusted, while the
  // first carries none.
  const Identity stranger = Identity::Root("Nobody's Root").Issue("Nobody");
  const std::u16string plain = Write("plain.exe", PEImageTests::BuildPEFile({}).bytes);
  const std::u16string signedByStranger =
      Write("stranger.exe", TestSupport::Signing::SignPE(PEImageTests::BuildPEFile({}).bytes, {&stranger}));
  Platform::HANDLE file = Open(plain);
  ASSERT_NE(file, Platform::kInvalidHandleValue);
  EXPECT_EQ(VerifyFile(plain, file), Platform::kTrustNoSignature);
  Platform::CloseHandle(file);
  file = Open(signedByStranger);
  ASSERT_NE(file, Platform::kInvalidHandleValue);
  const int32_t unvouched = VerifyFile(signedByStranger, file);
  // These two checks hold for both backends: an unknown root must give neither success nor the
  // answer for an expired certificate. The exact code is pinned down only further below.
  EXPECT_NE(unvouched, Platform::kTrustValid);
  EXPECT_NE(unvouched, Platform::kCertExpired);
  Platform::CloseHandle(file);
#if !defined(_WIN32)
  // Wine's provider answers other numbers here: its own checks of the chain and the action.
  EXPECT_EQ(unvouched, Platform::kCertUntrustedRoot);

  Platform::GUID other = Platform::kWintrustActionGenericVerifyV2;
  // Flipping the lowest bit always changes the value, so this action differs from the known one by
  // a single bit and must be refused as unknown. No file is named in the structure, as the refusal
  // may not depend on one.
  other.data1 ^= 1;
  Platform::WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = Platform::kWtdUiNone;
  EXPECT_EQ(Platform::WinVerifyTrust(nullptr, &other, &data), Platform::kTrustProviderUnknown);
#endif
}

TEST_F(WinTrustTest, TheCatalogHashOfAnImageIsItsAuthenticodeHash) {
  const Bytes image = PEImageTests::BuildPEFile({}).bytes;
  const std::u16string path = Write("image.exe", image);
  Platform::HANDLE file = Open(path);
  ASSERT_NE(file, Platform::kInvalidHandleValue);
  // `size` goes in and comes out: with no buffer the call only reports the bytes needed, 20 for a
  // SHA-1 hash. Its return value is dropped because the size is what counts here, and the second
  // call passes that size on with a real buffer.
  uint32_t size = 0;
  (void)Platform::CryptCATAdminCalcHashFromFileHandle(file, &size, nullptr, 0);
  EXPECT_EQ(size, 20u) << "the size a hash needs";
  uint8_t hash[20] = {};
  ASSERT_TRUE(Platform::CryptCATAdminCalcHashFromFileHandle(file, &size, hash, 0));
  Platform::CloseHandle(file);
  // The skip stands after the size and success checks, so only the comparison of the hash itself
  // depends on the backend.
  ZSDK_SKIP_ON_WINDOWS("Wine's catalog hash of an image is the SHA-1 of the whole file");
  EXPECT_EQ(Bytes(hash, hash + size), TestSupport::Signing::ImageHash(image, 0));
}

TEST_F(WinTrustTest, ACertificatesDisplayNameIsItsCommonNameElseItsOrganisation) {
  const Identity root = Identity::Root("Names Root");
  // The second identity puts its name under "O", so its case passes only if the lookup falls back
  // from the common name. The issuer is called "Names Root", so taking the issuer's name would
  // fail both cases.
  struct Case {
    Identity identity;
    const char16_t* name;
  } cases[] = {
      {root.Issue("Common Name"), u"Common Name"},
      {root.Issue("Organisation", -1, 3650, "O"), u"Organisation"},
  };
  for (const Case& c : cases) {
    const Bytes der = c.identity.Der();
    const Platform::CERT_CONTEXT* context = Platform::CertCreateCertificateContext(
        Platform::kX509AsnEncoding | Platform::kPkcs7AsnEncoding, der.data(), static_cast<uint32_t>(der.size()));
    ASSERT_NE(context, nullptr);
    // Without a buffer the call returns the length with the terminating null: 12 for "Common
    // Name", which has 11 characters. This is an ASSERT because the buffer below is sized from it.
    const uint32_t length =
        Platform::CertGetNameStringW(context, Platform::kCertNameSimpleDisplayType, 0, nullptr, nullptr, 0);
    ASSERT_EQ(length, std::u16string(c.name).size() + 1);
    std::u16string name(length, u'\0');
    EXPECT_EQ(Platform::CertGetNameStringW(context, Platform::kCertNameSimpleDisplayType, 0, nullptr, name.data(),
                                           length),
              length);
    // Drops the terminator the call wrote, which would otherwise count as a character in the
    // comparison.
    name.pop_back();
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(Platform::CertFreeCertificateContext(context));
  }
  // Four bytes are too few for a certificate, so the answer must be null, which leaves no context
  // to free.
  const uint8_t junk[4] = {0x30, 0x02, 0x05, 0x00};
  EXPECT_EQ(Platform::CertCreateCertificateContext(Platform::kX509AsnEncoding, junk, sizeof junk), nullptr);
}

TEST_F(WinTrustTest, AHashNoCatalogListsFindsNone) {
  Platform::HCATADMIN admin = nullptr;
  ASSERT_TRUE(Platform::CryptCATAdminAcquireContext(&admin, nullptr, 0));
  const uint8_t hash[20] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The null last argument starts the search at the first catalog. A null result means there is no
  // catalog context to hand back, so only the administrator is released.
  EXPECT_EQ(Platform::CryptCATAdminEnumCatalogFromHash(admin, hash, sizeof hash, 0, nullptr), nullptr);
  EXPECT_TRUE(Platform::CryptCATAdminReleaseContext(admin, 0));
}

}  // namespace
