#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Small executable images written from scratch for tests and fuzz seeds: a DOS header, a PE
// header, one ".rsrc" section and, when asked, a version resource with chosen languages, code
// pages and strings. Offsets of the interesting places come back so that tests can damage them.
namespace TestSupport {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void Pad4(std::vector<uint8_t>& b) { b.resize((b.size() + 3) & ~size_t{3}); }

// One block of a version resource.
struct VersionNode {
  std::u16string key;
  uint16_t type = 1;           // 1 text, 0 binary
  std::vector<uint8_t> value;  // the bytes as stored
  uint16_t valueLength = 0;    // characters for text, bytes otherwise
  std::vector<VersionNode> children;

  static VersionNode Text(std::u16string key, const std::u16string& text) {
    VersionNode n{std::move(key), 1, {}, static_cast<uint16_t>(text.size() + 1), {}};
    n.value.resize((text.size() + 1) * 2);
    std::memcpy(n.value.data(), text.data(), text.size() * 2);
    return n;
  }
  static VersionNode Binary(std::u16string key, std::vector<uint8_t> bytes) {
    const uint16_t length = static_cast<uint16_t>(bytes.size());
    return VersionNode{std::move(key), 0, std::move(bytes), length, {}};
  }
  static VersionNode Parent(std::u16string key, std::vector<VersionNode> children) {
    return VersionNode{std::move(key), 1, {}, 0, std::move(children)};
  }

  // {u16 length, u16 value length, u16 type, key, pad, value, pad, children}.
  std::vector<uint8_t> Serialize() const {
    std::vector<uint8_t> out(6);
    for (char16_t c : key) out.insert(out.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    out.insert(out.end(), {0, 0});
    Pad4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const VersionNode& child : children) {
      Pad4(out);
      const std::vector<uint8_t> bytes = child.Serialize();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    Put16(out, 0, static_cast<uint16_t>(out.size()));
    Put16(out, 2, valueLength);
    Put16(out, 4, type);
    return out;
  }
};

struct StringTable {
  std::u16string name;  // "040904B0": language, then code page
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

struct VersionLayout {
  uint32_t fileHigh = 0x00010002, fileLow = 0x00040003;       // 1.2, build 4, revision 3
  uint32_t productHigh = 0x00050006, productLow = 0x00080007;  // 5.6, build 8, revision 7
  std::vector<uint32_t> translations = {0x04B00409};            // code page << 16 | language
  std::vector<StringTable> tables;
};

// The fixed-information block of a version resource.
inline std::vector<uint8_t> FixedInfo(const VersionLayout& fixture) {
  std::vector<uint8_t> b(52);
  const uint32_t fields[13] = {0xFEEF04BD, 0x00010000, fixture.fileHigh, fixture.fileLow, fixture.productHigh,
                               fixture.productLow, 0x3F, 0, 0x00040004, 1, 0, 0, 0};
  std::memcpy(b.data(), fields, sizeof fields);
  return b;
}

inline VersionNode VersionTree(const VersionLayout& fixture) {
  VersionNode root = VersionNode::Binary(u"VS_VERSION_INFO", FixedInfo(fixture));
  std::vector<VersionNode> tables;
  for (const StringTable& t : fixture.tables) {
    std::vector<VersionNode> strings;
    for (const auto& [name, text] : t.strings) strings.push_back(VersionNode::Text(name, text));
    tables.push_back(VersionNode::Parent(t.name, std::move(strings)));
  }
  root.children.push_back(VersionNode::Parent(u"StringFileInfo", std::move(tables)));
  std::vector<uint8_t> translation(fixture.translations.size() * 4);
  if (!translation.empty()) std::memcpy(translation.data(), fixture.translations.data(), translation.size());
  root.children.push_back(
      VersionNode::Parent(u"VarFileInfo", {VersionNode::Binary(u"Translation", std::move(translation))}));
  return root;
}

inline std::vector<uint8_t> VersionResource(const VersionLayout& fixture) { return VersionTree(fixture).Serialize(); }

struct PELayout {
  uint16_t characteristics = 0x2022;  // a DLL
  bool pe32Plus = true;
  uint32_t resourceType = 16;         // the type id of the one resource
  uint16_t language = 0x0409;
  std::vector<uint8_t> resource;      // empty: the image has no resource directory
};

struct PEImage {
  std::vector<uint8_t> bytes;
  // File offsets.
  size_t peHeader = 0;
  size_t sectionTable = 0;
  size_t resourceRoot = 0;  // the type directory
  size_t nameDirectory = 0;
  size_t languageDirectory = 0;
  size_t dataEntry = 0;
  size_t resource = 0;

  const void* data() const { return bytes.data(); }
  uint64_t size() const { return bytes.size(); }
};

constexpr uint32_t kResourceRva = 0x1000;
constexpr size_t kResourceFileOffset = 0x200;

inline PEImage BuildPE(const PELayout& fixture) {
  PEImage image;
  std::vector<uint8_t>& b = image.bytes;
  b.assign(kResourceFileOffset, 0);
  b[0] = 'M';
  b[1] = 'Z';
  image.peHeader = 0x80;
  Put32(b, 60, static_cast<uint32_t>(image.peHeader));
  const size_t fileHeader = image.peHeader + 4;
  Put32(b, image.peHeader, 0x00004550);
  Put16(b, fileHeader, 0x8664);
  Put16(b, fileHeader + 2, 1);  // one section
  const uint16_t optionalSize = fixture.pe32Plus ? 240 : 224;
  Put16(b, fileHeader + 16, optionalSize);
  Put16(b, fileHeader + 18, fixture.characteristics);
  const size_t optional = fileHeader + 20;
  Put16(b, optional, fixture.pe32Plus ? 0x20B : 0x10B);
  const size_t countAt = optional + (fixture.pe32Plus ? 108 : 92);
  const size_t directories = optional + (fixture.pe32Plus ? 112 : 96);
  Put32(b, countAt, 16);
  image.sectionTable = optional + optionalSize;

  if (fixture.resource.empty()) return image;

  // The three levels, one entry each, then the data entry and the data.
  image.resourceRoot = kResourceFileOffset;
  image.nameDirectory = image.resourceRoot + 24;
  image.languageDirectory = image.nameDirectory + 24;
  image.dataEntry = image.languageDirectory + 24;
  image.resource = image.dataEntry + 16;
  const size_t end = image.resource + fixture.resource.size();
  b.resize((end + 0x1FF) & ~size_t{0x1FF}, 0);
  auto rva = [](size_t offset) { return static_cast<uint32_t>(kResourceRva + offset - kResourceFileOffset); };
  auto directory = [&](size_t at, uint32_t id, uint32_t target) {
    Put16(b, at + 14, 1);  // one id entry
    Put32(b, at + 16, id);
    Put32(b, at + 20, target);
  };
  directory(image.resourceRoot, fixture.resourceType, 0x80000000u | 24);
  directory(image.nameDirectory, 1, 0x80000000u | 48);
  directory(image.languageDirectory, fixture.language, 72);
  Put32(b, image.dataEntry, rva(image.resource));
  Put32(b, image.dataEntry + 4, static_cast<uint32_t>(fixture.resource.size()));
  std::memcpy(b.data() + image.resource, fixture.resource.data(), fixture.resource.size());

  const uint32_t sectionSize = static_cast<uint32_t>(b.size() - kResourceFileOffset);
  Put32(b, directories + 16, kResourceRva);
  Put32(b, directories + 20, sectionSize);
  std::memcpy(b.data() + image.sectionTable, ".rsrc", 5);
  Put32(b, image.sectionTable + 8, sectionSize);
  Put32(b, image.sectionTable + 12, kResourceRva);
  Put32(b, image.sectionTable + 16, sectionSize);
  Put32(b, image.sectionTable + 20, static_cast<uint32_t>(kResourceFileOffset));
  return image;
}

// An image with a version resource.
inline PEImage BuildVersionedPE(const VersionLayout& version, PELayout fixture = {}) {
  fixture.resource = VersionResource(version);
  return BuildPE(fixture);
}

}  // namespace TestSupport
