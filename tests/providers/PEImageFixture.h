#pragma once
// Portable-executable files for the image hash: a header page with one section of code and, when
// asked, a certificate table at the end of the file. The offsets of the fields the hash leaves
// out, and of those the header checks read, come back so that tests can damage them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/PEBuilder.h"

namespace PEImageTests {

struct PEFile {
  std::vector<uint8_t> bytes;
  size_t fileHeader = 0;
  size_t optional = 0;
  size_t checkSum = 0;
  size_t certificateEntry = 0;
  size_t section = 0;  // the first section header
  size_t certificateTable = 0;  // 0 without one

  void Put16(size_t at, uint16_t v) { TestSupport::Put16(bytes, at, v); }
  void Put32(size_t at, uint32_t v) { TestSupport::Put32(bytes, at, v); }
};

struct PEFileLayout {
  bool pe32Plus = true;
  uint16_t machine = 0x8664;
  uint32_t codeSize = 0x300;         // raw bytes of the one section, after the header page
  uint32_t certificateSize = 0;      // 0: unsigned
  uint32_t trailing = 0;             // bytes after the section (and before the certificate table)
};

inline PEFile BuildPEFile(const PEFileLayout& layout) {
  TestSupport::PELayout base;
  base.pe32Plus = layout.pe32Plus;
  base.characteristics = 0x0022;
  PEFile file;
  TestSupport::PEImage image = TestSupport::BuildPE(base);
  file.bytes = std::move(image.bytes);
  file.fileHeader = image.peHeader + 4;
  file.optional = file.fileHeader + 20;
  file.checkSum = file.optional + 64;
  file.certificateEntry = file.optional + (layout.pe32Plus ? 144 : 128);
  file.section = image.sectionTable;
  file.Put16(file.fileHeader, layout.machine);
  file.Put16(file.optional, layout.pe32Plus ? 0x20B : 0x10B);
  file.Put32(file.optional + 32, 0x1000);  // SectionAlignment
  file.Put32(file.optional + 36, 0x200);   // FileAlignment
  file.Put32(file.optional + 60, 0x200);   // SizeOfHeaders
  file.Put32(file.checkSum, 0xC0FFEE11);

  const uint32_t codeStart = static_cast<uint32_t>(file.bytes.size());
  for (uint32_t i = 0; i < layout.codeSize; ++i) file.bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
  std::memcpy(file.bytes.data() + file.section, ".text", 5);
  file.Put32(file.section + 8, layout.codeSize);
  file.Put32(file.section + 12, 0x1000);
  file.Put32(file.section + 16, layout.codeSize);
  file.Put32(file.section + 20, codeStart);
  for (uint32_t i = 0; i < layout.trailing; ++i) file.bytes.push_back(static_cast<uint8_t>(0xA0 + i));

  if (layout.certificateSize != 0) {
    while (file.bytes.size() % 8 != 0) file.bytes.push_back(0);
    file.certificateTable = file.bytes.size();
    for (uint32_t i = 0; i < layout.certificateSize; ++i) file.bytes.push_back(static_cast<uint8_t>(0x30 + i % 50));
    file.Put32(file.certificateEntry, static_cast<uint32_t>(file.certificateTable));
    file.Put32(file.certificateEntry + 4, layout.certificateSize);
  }
  return file;
}

}  // namespace PEImageTests
