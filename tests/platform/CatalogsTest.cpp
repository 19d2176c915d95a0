/*
 * Builds trust lists in memory, opens them as CTL contexts and checks what can be read back from
 * them. Most tests go through Create to get a context and Members to walk it, then release it with
 * CertFreeCTLContext. Refusals show as a null context, and the last error is read straight after
 * the call it belongs to. Outside Windows the object identifier decoder is also tested directly,
 * on raw content bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Catalogs.h"
#include "platform/LastError.h"
#include "tests/support/CatalogBuilder.h"
#include "tests/support/WindowsSkip.h"
#if !defined(_WIN32)
#  include "platform/emu/CtlParser.h"
#endif

namespace {

using TestSupport::Bytes;
using TestSupport::Catalog;
using TestSupport::CatalogOptions;

constexpr uint32_t kEncoding = Platform::kX509AsnEncoding | Platform::kPkcs7AsnEncoding;
constexpr uint32_t kSortedNoCopy = Platform::kCertCreateContextNoCopyFlag | Platform::kCertCreateContextSortedFlag;

// Returns null when the bytes or flags are refused and asserts nothing itself, so tests can use it
// for accepted and refused input alike.
const Platform::CTL_CONTEXT* Create(const Bytes& bytes, uint32_t flags = kSortedNoCopy) {
  return Platform::CertCreateContext(Platform::kCertStoreCtlContext, kEncoding, bytes.data(),
                                     static_cast<uint32_t>(bytes.size()), flags, nullptr);
}

// Every member identifier, with whether it carried an attribute set.
std::vector<std::pair<Bytes, bool>> Members(const Platform::CTL_CONTEXT* ctl) {
  std::vector<std::pair<Bytes, bool>> out;
  // A null position starts the walk; each call moves it on, so it must not be touched between
  // calls.
  void* position = nullptr;
  Platform::CRYPT_DATA_BLOB id{}, attributes{};
  while (Platform::CertEnumSubjectInSortedCTL(ctl, &position, &id, &attributes))
    out.emplace_back(Bytes(id.pbData, id.pbData + id.cbData), attributes.cbData > 0);
  // The enumeration returns false both at the end and on an error, so only the last error shows
  // that the walk ran to completion. An empty list ends the same way.
  EXPECT_EQ(Platform::GetLastError(), Platform::kCryptErrorNotFound);
  return out;
}

TEST(CatalogsTest, ReadsTheSubjectAlgorithmAndEveryMemberWhateverOptionalFieldsItCarries) {
  ZSDK_SKIP_ON_WINDOWS("checks the emulation's reading of the optional fields");
  const std::vector<Bytes> ids = {TestSupport::Hash(1), TestSupport::Hash(2, 32), TestSupport::Hash(3)};
  struct Case {
    const char* name;
    CatalogOptions options;
  };
  // Five shapes of the same list, each opened with both flag sets below, make ten contexts.
  std::vector<Case> cases = {{"plain", {}}};
  cases.push_back({"all optional fields", {.version = true, .sequenceNumber = true, .nextUpdate = true, .extensions = true}});
  cases.push_back({"no list identifier, no attributes", {.listIdentifier = false, .attributes = false}});
  cases.push_back({"content in an octet string", {.wrapInOctetString = true}});
  cases.push_back({"hexadecimal members", {.algorithm = TestSupport::kHexMembers}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t flags : {kSortedNoCopy, uint32_t{Platform::kCertCreateContextSortedFlag}}) {
      // Built afresh for each flag set, because the copying pass overwrites the buffer with zeros.
      Bytes bytes = Catalog(ids, c.options);
      const Platform::CTL_CONTEXT* ctl = Create(bytes, flags);
      ASSERT_NE(ctl, nullptr);
      EXPECT_EQ(std::string(ctl->pCtlInfo->SubjectAlgorithm.pszObjId), c.options.algorithm);
      // Wiping the source before the walk shows that the context reads its own copy. With the
      // no-copy flag the context reads this buffer, so it has to stay intact until the context is
      // freed.
      if (!(flags & Platform::kCertCreateContextNoCopyFlag)) bytes.assign(bytes.size(), 0);  // the copy is the context's
      const auto members = Members(ctl);
      // Stops the test on a wrong count, since the loop below indexes members by the positions of
      // ids.
      ASSERT_EQ(members.size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(members[i].first, ids[i]);
        EXPECT_EQ(members[i].second, c.options.attributes);
      }
      EXPECT_TRUE(Platform::CertFreeCTLContext(ctl));
    }
  }
}

TEST(CatalogsTest, ACatalogWithoutMembersWalksNothing) {
  ZSDK_SKIP_ON_WINDOWS("Wine's crypt32 does not read the test's unsigned catalogs");
  const Platform::CTL_CONTEXT* ctl = Create(Catalog({}));
  ASSERT_NE(ctl, nullptr);
  EXPECT_TRUE(Members(ctl).empty());
  Platform::CertFreeCTLContext(ctl);
}

TEST(CatalogsTest, RefusesEveryTruncationAndOtherContent) {
  ZSDK_SKIP_ON_WINDOWS("checks the emulation's bounds on malformed bytes");
  const Bytes whole = Catalog({TestSupport::Hash(1), TestSupport::Hash(2)});
  // Covers each prefix from zero bytes up to one byte short of the whole list, so a cut inside any
  // nested length or value must be noticed.
  for (size_t size = 0; size < whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(Create(cut), nullptr) << "size " << size;
  }
  Bytes longer = whole;
  // Byte 0 is the outer DER tag and byte 1 opens its length.
  longer[1] = 0x84;  // a length of four bytes that runs far past the end
  EXPECT_EQ(Create(longer), nullptr);
  // Well-formed bytes whose content type is PKCS#7 data instead of a trust list. This must stay
  // the last Create before the error check, which reads the status this call left.
  EXPECT_EQ(Create(Catalog({TestSupport::Hash(1)}, {.contentType = "1.2.840.113549.1.7.1"})), nullptr);
  EXPECT_EQ(Platform::GetLastError(), Platform::kCryptErrorAsn1BadTag);
}

TEST(CatalogsTest, OffersOnlyTheSortedTrustListForm) {
  const Bytes bytes = Catalog({TestSupport::Hash(1)});
  // Without the sorted flag the call fails with 87, the Win32 code for an invalid parameter.
  EXPECT_EQ(Create(bytes, Platform::kCertCreateContextNoCopyFlag), nullptr);
  EXPECT_EQ(Platform::GetLastError(), 87u);
  EXPECT_EQ(Platform::CertCreateContext(1, kEncoding, bytes.data(), static_cast<uint32_t>(bytes.size()), kSortedNoCopy,
                                        nullptr),
            nullptr);
  void* position = nullptr;
  // Null contexts are tolerated: the walk reports no member and the release reports success.
  EXPECT_FALSE(Platform::CertEnumSubjectInSortedCTL(nullptr, &position, nullptr, nullptr));
  EXPECT_TRUE(Platform::CertFreeCTLContext(nullptr));
}

#if !defined(_WIN32)
TEST(CatalogsTest, DecodesObjectIdentifiers) {
  // The first byte joins two arcs as 40 * first + second, so 0x2B = 43 gives 1.3. Later arcs hold
  // seven bits a byte, with the high bit set on all but the last: 0x82 0x37 is 2 * 128 + 55 = 311.
  // Under first arc 2 the second may exceed 39, so 0x88 0x37 = 1079 less 80 gives 2.999. The
  // overflow row carries ten groups of seven one bits, 70 in all.
  struct Case {
    Bytes content;
    const char* text;  // null: malformed
  } cases[] = {
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0C, 0x01, 0x02}, "1.3.6.1.4.1.311.12.1.2"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, "1.2.840.113549.1.7.2"},
      {{0x88, 0x37}, "2.999"},
      {{}, nullptr},
      {{0x2B, 0x86}, nullptr},        // the last arc does not end
      {{0x2B, 0x80, 0x01}, nullptr},  // a padded arc
      {{0x2B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, nullptr},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    std::string text;
    const bool ok = Platform::Emu::DecodeOid(c.content.data(), c.content.size(), text);
    EXPECT_EQ(ok, c.text != nullptr) << text;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
  }
}
#endif

}  // namespace
