/*
 * Checks the lookup of a version resource in a PE image and the queries into its version block, on
 * images built in memory. Versioned builds an image and Search runs the three-level lookup on it,
 * while the VerQueryValueW cases skip the lookup and start at the image's known resource offset.
 * The lookup hands back a pointer into the image's own bytes, so the image has to outlive what was
 * found in it.
 */
#include "platform/ImageResources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/LastError.h"
#include "platform/Modules.h"
#include "tests/support/PEBuilder.h"

namespace Platform {
namespace {

using TestSupport::BuildVersionedPE;
using TestSupport::PEImage;
using TestSupport::PELayout;
using TestSupport::VersionLayout;

// One string has a value and the other is empty, so that both lengths can be checked. The argument
// sets only the layout's language: the string table keeps its key 040904B0 even for Versioned(0).
PEImage Versioned(uint16_t language = 0x0409) {
  VersionLayout fixture;
  fixture.tables = {{u"040904B0", {{u"ProductName", u"Product"}, {u"CompanyName", u""}}}};
  PELayout pe;
  pe.language = language;
  return BuildVersionedPE(fixture, pe);
}

// Passes all three levels each time, so that a failing status tells which level had no match.
NTSTATUS Search(const PEImage& image, uintptr_t type, uintptr_t name, uintptr_t language, const void** resource,
                uintptr_t* size) {
  const uintptr_t path[3] = {type, name, language};
  return LdrResSearchResource(image.data(), image.size(), path, 3, 0x1210, resource, size);
}

TEST(LdrResSearchResource, FindsTheResourceByTypeNameAndLanguage) {
  // Code that resolves the function by name at run time must get the very one tested below.
  const auto fromTable = reinterpret_cast<LdrResSearchResourceFn>(
      GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "LdrResSearchResource"));
  ASSERT_EQ(fromTable, &LdrResSearchResource);

  const PEImage image = Versioned();
  const void* resource = nullptr;
  uintptr_t size = 0;
  for (uintptr_t language : {uintptr_t{0}, uintptr_t{0x0409}}) {  // 0 takes the first when none is neutral
    ASSERT_EQ(Search(image, 16, 1, language, &resource, &size), kStatusSuccess);
    EXPECT_EQ(resource, image.bytes.data() + image.resource);
    uint16_t length;
    std::memcpy(&length, resource, 2);
    EXPECT_EQ(length, size);  // the version block fills the resource
  }
  // Each miss changes the type, name or language of the path 16, 1, 0x0409 found above, and each
  // has its own status.
  EXPECT_EQ(Search(image, 16, 1, 0x0407, &resource, &size), kStatusResourceLangNotFound);
  EXPECT_EQ(Search(image, 16, 2, 0, &resource, &size), kStatusResourceNameNotFound);
  EXPECT_EQ(Search(image, 3, 1, 0, &resource, &size), kStatusResourceTypeNotFound);
  const PEImage neutral = Versioned(0);
  EXPECT_EQ(Search(neutral, 16, 1, 0, &resource, &size), kStatusSuccess);
  const uintptr_t path[3] = {16, 1, 0};
  // The array still holds three good entries; the count of 2 alone is refused.
  EXPECT_EQ(LdrResSearchResource(image.data(), image.size(), path, 2, 0, &resource, &size), kStatusInvalidParameter);
  EXPECT_EQ(LdrResSearchResource(image.data(), 100, path, 3, 0, &resource, &size), kStatusAccessViolation);
}

TEST(VerQueryValueW, NamesWithoutCaseAndLengthsByKind) {
  const PEImage image = Versioned();
  const void* block = image.bytes.data() + image.resource;
  void* value = nullptr;
  uint32_t length = 0;

  ASSERT_TRUE(VerQueryValueW(block, u"\\", &value, &length));
  EXPECT_EQ(length, 52u);  // the fixed information, in bytes
  uint32_t signature;
  std::memcpy(&signature, value, 4);
  EXPECT_EQ(signature, 0xFEEF04BDu);

  ASSERT_TRUE(VerQueryValueW(block, u"\\VarFileInfo\\Translation", &value, &length));
  EXPECT_EQ(length, 4u);
  uint32_t translation;
  std::memcpy(&translation, value, 4);
  // Read as one little-endian number, the language 0x0409 is the low half and the code page 0x04B0
  // the high half, the reverse of their order in the table's key 040904B0.
  EXPECT_EQ(translation, 0x04B00409u);

  ASSERT_TRUE(VerQueryValueW(block, u"\\stringfileinfo\\040904b0\\PRODUCTNAME", &value, &length));
  EXPECT_EQ(length, 8u);  // characters, the terminator included
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"Product");
  // The doubled separator leaves an empty path part, which is passed over. An empty value still
  // counts its terminator, hence the length 1.
  ASSERT_TRUE(VerQueryValueW(block, u"\\StringFileInfo\\\\040904B0\\CompanyName", &value, &length));
  EXPECT_EQ(length, 1u);

  EXPECT_FALSE(VerQueryValueW(block, u"\\StringFileInfo\\040904B0\\FileDescription", &value, &length));
  EXPECT_EQ(GetLastError(), kErrorResourceTypeNotFound);
  // One character short of the table's key: names must match whole, not as a prefix.
  EXPECT_FALSE(VerQueryValueW(block, u"\\StringFileInfo\\040904B", &value, &length));
  EXPECT_EQ(GetLastError(), kErrorResourceTypeNotFound);

  PEImage broken = image;
  // The root's header, key and padding take 40 bytes and the fixed information 52, so offset 92 is
  // the length field of the first child.
  TestSupport::Put16(broken.bytes, broken.resource + 92, 3);  // a child shorter than its header
  EXPECT_FALSE(VerQueryValueW(broken.bytes.data() + broken.resource, u"\\VarFileInfo\\Translation", &value, &length));
  EXPECT_EQ(GetLastError(), kErrorNoAccess);
  EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &value, &length));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace Platform
