#include "DemoImage.h"

#include <utility>
#include <vector>

namespace DemoHost {
namespace {

void Put(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void Align4(std::string& bytes) { bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0'); }

// One block of a version resource: its length, its value's length, its type (1 text, 0 binary),
// its key, the value and the child blocks, each start on a four-byte boundary.
struct Block {
  std::u16string key;
  uint16_t type;
  uint16_t valueLength;  // characters of a text, bytes of a binary value
  std::string value;
  std::vector<Block> children;

  std::string Bytes() const {
    std::string out(6, '\0');
    for (char16_t c : key) out += {static_cast<char>(c), static_cast<char>(c >> 8)};
    out += std::string(2, '\0');
    Align4(out);
    out += value;
    for (const Block& child : children) {
      Align4(out);
      out += child.Bytes();
    }
    Put(out, 0, out.size(), 2);
    Put(out, 2, valueLength, 2);
    Put(out, 4, type, 2);
    return out;
  }
};

Block Text(std::u16string key, const std::u16string& text) {
  std::string value;
  for (char16_t c : text) value += {static_cast<char>(c), static_cast<char>(c >> 8)};
  value += std::string(2, '\0');
  return Block{std::move(key), 1, static_cast<uint16_t>(text.size() + 1), value, {}};
}

std::string VersionResource(const VersionFacts& facts) {
  std::string fixed(52, '\0');
  const uint32_t high = static_cast<uint32_t>(facts.major) << 16 | facts.minor;
  const uint32_t low = static_cast<uint32_t>(facts.build) << 16 | facts.revision;
  const uint32_t fields[13] = {0xFEEF04BD, 0x00010000, high, low, high, low, 0x3F, 0, 0x00040004, 1, 0, 0, 0};
  for (size_t i = 0; i < 13; ++i) Put(fixed, 4 * i, fields[i], 4);

  std::string translation(4, '\0');
  Put(translation, 0, 0x0409, 2);
  Put(translation, 2, 1200, 2);
  const std::vector<Block> texts = {Text(u"FileDescription", facts.description), Text(u"ProductName", facts.product),
                                     Text(u"CompanyName", facts.publisher)};
  const Block strings{u"StringFileInfo", 1, 0, {}, {Block{u"040904B0", 1, 0, {}, texts}}};
  const Block languages{u"VarFileInfo", 1, 0, {}, {Block{u"Translation", 0, 4, translation, {}}}};
  const Block root{u"VS_VERSION_INFO", 0, 52, fixed, {strings, languages}};
  return root.Bytes();
}

}  // namespace

std::string DemoImage(uint16_t characteristics, const VersionFacts& version) {
  constexpr size_t kPe = 0x80, kOptional = kPe + 24, kSections = kOptional + 240;
  constexpr size_t kRaw = 0x200;     // the resource section in the file
  constexpr uint32_t kRva = 0x1000;  // and in memory
  std::string image(kRaw, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put(image, 0x3C, kPe, 4);
  Put(image, kPe, 0x00004550, 4);  // "PE\0\0"
  Put(image, kPe + 4, 0x8664, 2);  // x64
  Put(image, kPe + 6, 1, 2);       // one section
  Put(image, kPe + 20, 240, 2);    // the PE32+ optional header
  Put(image, kPe + 22, characteristics, 2);
  Put(image, kOptional, 0x20B, 2);
  Put(image, kOptional + 24, 0x140000000, 8);  // image base
  Put(image, kOptional + 32, 0x1000, 4);       // section alignment
  Put(image, kOptional + 36, 0x200, 4);        // file alignment
  Put(image, kOptional + 60, kRaw, 4);         // size of headers
  Put(image, kOptional + 68, 3, 2);            // console subsystem
  Put(image, kOptional + 108, 16, 4);          // data directories

  // Type, name and language directories of one entry each, the data entry, then the data.
  const std::string resource = VersionResource(version);
  std::string section(0x58, '\0');
  const auto directory = [&section](size_t at, uint32_t id, uint32_t target) {
    Put(section, at + 14, 1, 2);
    Put(section, at + 16, id, 4);
    Put(section, at + 20, target, 4);
  };
  directory(0x00, 16, 0x80000018);  // the version type
  directory(0x18, 1, 0x80000030);
  directory(0x30, 0x0409, 0x48);
  Put(section, 0x48, kRva + 0x58, 4);
  Put(section, 0x4C, resource.size(), 4);
  section += resource;
  section.resize((section.size() + 0x1FF) & ~size_t{0x1FF}, '\0');

  const uint32_t size = static_cast<uint32_t>(section.size());
  Put(image, kOptional + 56, kRva + ((size + 0xFFF) & ~0xFFFu), 4);  // size of image
  Put(image, kOptional + 112 + 16, kRva, 4);                         // the resource directory
  Put(image, kOptional + 112 + 20, size, 4);
  image.replace(kSections, 5, ".rsrc");
  Put(image, kSections + 8, size, 4);
  Put(image, kSections + 12, kRva, 4);
  Put(image, kSections + 16, size, 4);
  Put(image, kSections + 20, kRaw, 4);
  Put(image, kSections + 36, 0x40000040, 4);  // initialised data, readable
  return image + section;
}

}  // namespace DemoHost
