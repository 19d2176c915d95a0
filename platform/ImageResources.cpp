/*
 * Finds resources in the bytes of an image file, and values inside a version resource.
 * LdrResSearchResource goes through Search: ReadLayout locates the section table and the resource
 * tree, FindEntry is asked once per level, and Translate turns the data's address into a file
 * offset. VerQueryValueW parses the root block with ReadNode and descends with FindChild, one path
 * component at a time. Both wrap the caller's memory in Bytes, which checks 64-bit offsets before
 * it reads. Results are pointers into the caller's memory, not copies.
 */
#include "platform/ImageResources.h"

#include <cstring>

#include "platform/LastError.h"

namespace Platform {
namespace {

// Bytes of a known extent; every read says whether it stayed inside.
class Bytes {
 public:
  Bytes(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  // Subtracting from size_ instead of adding offset and length keeps a huge offset from wrapping
  // round to a small sum. With size 100, offset 98 and length 4, the test 4 <= 2 fails.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
  bool U16(uint64_t offset, uint16_t& value) const { return Read(offset, &value, 2); }
  bool U32(uint64_t offset, uint32_t& value) const { return Read(offset, &value, 4); }
  // Makes no check of its own, so the offset must already have passed Has or come from a parsed
  // Node.
  const uint8_t* At(uint64_t offset) const { return data_ + offset; }

 private:
  bool Read(uint64_t offset, void* value, uint64_t length) const {
    if (!Has(offset, length)) return false;
    std::memcpy(value, data_ + offset, length);
    return true;
  }

  const uint8_t* data_;
  uint64_t size_;
};

constexpr uint32_t kSubdirectoryBit = 0x80000000;
constexpr uint16_t kMz = 0x5A4D;
constexpr uint32_t kPeSignature = 0x00004550;
constexpr uint16_t kPe32 = 0x10B;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint32_t kResourceDirectoryIndex = 2;

// Where the section table is, and the file offset of the resource tree.
struct Layout {
  uint64_t sections = 0;
  uint16_t sectionCount = 0;
  uint64_t resourceRoot = 0;
};

// The file offset of an address relative to the image base, through the section table.
NTSTATUS Translate(const Bytes& bytes, const Layout& layout, uint32_t rva, uint64_t& offset) {
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const uint64_t header = layout.sections + 40ull * i;
    uint32_t virtualSize, address, rawSize, rawPointer;
    if (!bytes.U32(header + 8, virtualSize) || !bytes.U32(header + 12, address) ||
        !bytes.U32(header + 16, rawSize) || !bytes.U32(header + 20, rawPointer))
      return kStatusAccessViolation;
    // A section covers the larger of its two sizes. With address 0x2000, virtual size 0x1000 and
    // raw size 0x200, rva 0x2100 gives rawPointer + 0x100, while 0x2300 belongs to the section but
    // has no bytes in the file.
    const uint32_t extent = virtualSize > rawSize ? virtualSize : rawSize;
    if (rva < address || rva - address >= extent) continue;
    // Only what the file holds can be read from a view of the file.
    if (rva - address >= rawSize) return kStatusResourceDataNotFound;
    offset = uint64_t{rawPointer} + (rva - address);
    return kStatusSuccess;
  }
  return kStatusResourceDataNotFound;
}

// Follows the headers from the MZ word to the resource directory entry. The section fields of the
// layout must be filled before the closing Translate, which reads them.
NTSTATUS ReadLayout(const Bytes& bytes, Layout& layout) {
  uint16_t mz;
  uint32_t headerOffset, signature;
  if (!bytes.U16(0, mz)) return kStatusAccessViolation;
  if (mz != kMz) return kStatusInvalidImageNotMz;
  if (!bytes.U32(60, headerOffset) || !bytes.U32(headerOffset, signature)) return kStatusAccessViolation;
  if (signature != kPeSignature) return kStatusInvalidImageFormat;
  const uint64_t fileHeader = uint64_t{headerOffset} + 4;
  const uint64_t optional = fileHeader + 20;
  uint16_t sectionCount, optionalSize, magic;
  if (!bytes.U16(fileHeader + 2, sectionCount) || !bytes.U16(fileHeader + 16, optionalSize) ||
      !bytes.U16(optional, magic))
    return kStatusAccessViolation;
  uint64_t countAt, directories;
  // The directory count and the table behind it sit 16 bytes later in the PE32+ header than in the
  // PE32 one.
  if (magic == kPe32) {
    countAt = optional + 92;
    directories = optional + 96;
  } else if (magic == kPe32Plus) {
    countAt = optional + 108;
    directories = optional + 112;
  } else {
    return kStatusInvalidImageFormat;
  }
  uint32_t count, rva;
  if (!bytes.U32(countAt, count)) return kStatusAccessViolation;
  // The directory table may be cut short: a count of 2 covers indexes 0 and 1 only, and reading
  // index 2 would take unrelated bytes for an address.
  if (count <= kResourceDirectoryIndex) return kStatusResourceDataNotFound;
  if (!bytes.U32(directories + 8 * kResourceDirectoryIndex, rva)) return kStatusAccessViolation;
  if (rva == 0) return kStatusResourceDataNotFound;
  // The section table starts where the declared optional header size ends, whatever size the magic
  // would suggest.
  layout.sections = optional + optionalSize;
  layout.sectionCount = sectionCount;
  return Translate(bytes, layout, rva, layout.resourceRoot);
}

// The entry of a directory with that id; with `anyLanguage`, the first entry when none has it.
// kStatusResourceTypeNotFound stands for "none" and is turned into the level's own code.
NTSTATUS FindEntry(const Bytes& bytes, uint64_t directory, uint32_t id, bool anyLanguage, uint32_t& value) {
  uint16_t named, ids;
  if (!bytes.U16(directory + 12, named) || !bytes.U16(directory + 14, ids)) return kStatusAccessViolation;
  const uint64_t entries = directory + 16;
  const uint32_t total = uint32_t{named} + ids;
  // Named entries are stored before the id entries and cannot match an id. With 2 named and 3 id
  // entries, i runs from 2 to 4.
  for (uint32_t i = named; i < total; ++i) {
    uint32_t name;
    if (!bytes.U32(entries + 8ull * i, name)) return kStatusAccessViolation;
    if (name == id) return bytes.U32(entries + 8ull * i + 4, value) ? kStatusSuccess : kStatusAccessViolation;
  }
  // The fallback takes entry 0 of the whole table, which is a named entry if there is one.
  if (anyLanguage && total > 0) return bytes.U32(entries + 4, value) ? kStatusSuccess : kStatusAccessViolation;
  return kStatusResourceTypeNotFound;
}

// Walks type, name and language, then resolves the data entry. The outputs are written only after
// the data's whole extent has been checked, so a failure leaves them untouched.
NTSTATUS Search(const Bytes& bytes, const uintptr_t* idPath, const void** resource, uintptr_t* size) {
  Layout layout;
  NTSTATUS status = ReadLayout(bytes, layout);
  if (!NtSuccess(status)) return status;
  static constexpr NTSTATUS kMissing[3] = {kStatusResourceTypeNotFound, kStatusResourceNameNotFound,
                                           kStatusResourceLangNotFound};
  // Exactly three levels are walked, so offsets that point back into the tree cannot loop.
  uint64_t directory = layout.resourceRoot;
  uint32_t value = 0;
  for (int level = 0; level < 3; ++level) {
    const bool anyLanguage = level == 2 && idPath[level] == 0;
    // Ids are 16 bits wide. Without this test the cast below would cut 0x100000010 to 0x10 and
    // could find the wrong entry.
    if (idPath[level] > 0xFFFF) return kMissing[level];
    status = FindEntry(bytes, directory, static_cast<uint32_t>(idPath[level]), anyLanguage, value);
    if (status == kStatusResourceTypeNotFound) return kMissing[level];
    if (!NtSuccess(status)) return status;
    const bool subdirectory = (value & kSubdirectoryBit) != 0;
    // The first two levels must lead to a directory and the third to a data entry; a tree of
    // another depth is refused before its bytes are misread.
    if (subdirectory != (level < 2)) return kStatusResourceDataNotFound;
    // Offsets in the tree count from its root, not from the directory that holds them. After the
    // last level this is the offset of the data entry.
    directory = layout.resourceRoot + (value & ~kSubdirectoryBit);
  }
  uint32_t dataRva, dataSize;
  if (!bytes.U32(directory, dataRva) || !bytes.U32(directory + 4, dataSize)) return kStatusAccessViolation;
  uint64_t data = 0;
  // Unlike the offsets inside the tree, the data entry holds an address relative to the image
  // base, so it goes through the section table again.
  status = Translate(bytes, layout, dataRva, data);
  if (!NtSuccess(status)) return status;
  // Translate vouches only for where the data starts, not for its length.
  if (!bytes.Has(data, dataSize)) return kStatusAccessViolation;
  *resource = bytes.At(data);
  *size = dataSize;
  return kStatusSuccess;
}

// One block of a version resource: {u16 length, u16 value length, u16 type, key, value,
// children}, each part aligned to four bytes from the resource's start.
struct Node {
  // Positions in a Node are offsets from the start of the resource; end is one past the block's
  // last byte.
  uint64_t end = 0;
  uint16_t type = 0;
  uint64_t key = 0;
  // Counted in 16-bit units, without the terminator.
  uint64_t keyChars = 0;
  uint64_t value = 0;
  uint64_t valueBytes = 0;
  uint64_t children = 0;
};

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

// False when the block does not lie whole inside [offset, limit).
bool ReadNode(const Bytes& bytes, uint64_t offset, uint64_t limit, Node& node) {
  uint16_t length, valueLength;
  if (limit < offset || limit - offset < 6) return false;
  if (!bytes.U16(offset, length) || !bytes.U16(offset + 2, valueLength) || !bytes.U16(offset + 4, node.type))
    return false;
  // A length below the six header bytes would also let FindChild step to the same place for ever.
  if (length < 6 || length > limit - offset) return false;
  node.end = offset + length;
  node.key = offset + 6;
  uint64_t at = node.key;
  // c starts non-zero only to enter the loop, which leaves `at` just past the terminator. For the
  // key "ab" that is key + 6, so keyChars is (6 - 2) / 2 = 2.
  for (uint16_t c = 1; c != 0; at += 2) {
    if (at + 2 > node.end || !bytes.U16(at, c)) return false;
  }
  node.keyChars = (at - 2 - node.key) / 2;
  // Producers disagree on how they count value lengths; what lies past the block is not read.
  node.value = Align4(at) < node.end ? Align4(at) : node.end;
  // Type 1 is text, whose value length counts characters: 5 means 10 bytes. The result is then
  // clipped to the block's end.
  const uint64_t wanted = node.type == 1 ? uint64_t{valueLength} * 2 : valueLength;
  node.valueBytes = wanted < node.end - node.value ? wanted : node.end - node.value;
  node.children = Align4(node.value + node.valueBytes);
  if (node.children > node.end) node.children = node.end;
  return true;
}

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool KeyIs(const Bytes& bytes, const Node& node, const char16_t* name, uint64_t nameChars) {
  if (node.keyChars != nameChars) return false;
  for (uint64_t i = 0; i < nameChars; ++i) {
    uint16_t c = 0;
    if (!bytes.U16(node.key + 2 * i, c)) return false;  // ReadNode found the terminator after it
    if (Fold(static_cast<char16_t>(c)) != Fold(name[i])) return false;
  }
  return true;
}

enum class Found { kYes, kNo, kFault };

// Leaves the match in child; after kNo or kFault its contents mean nothing. child must not be the
// same object as parent, whose bounds are still needed while it is overwritten.
Found FindChild(const Bytes& bytes, const Node& parent, const char16_t* name, uint64_t nameChars, Node& child) {
  // Every block is at least six bytes long, so each step moves forward.
  for (uint64_t at = parent.children; at < parent.end && parent.end - at >= 6;) {
    if (!ReadNode(bytes, at, parent.end, child)) return Found::kFault;
    if (KeyIs(bytes, child, name, nameChars)) return Found::kYes;
    at = Align4(child.end);
  }
  return Found::kNo;
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

NTSTATUS LdrResSearchResource(const void* image, uint64_t imageSize, const uintptr_t* idPath,
                              uint32_t idPathLength, uint32_t /*flags*/, const void** resource,
                              uintptr_t* size) {
  if (!image || !idPath || idPathLength != 3 || !resource || !size) return kStatusInvalidParameter;
  return Search(Bytes(image, imageSize), idPath, resource, size);
}

bool VerQueryValueW(const void* block, const char16_t* subBlock, void** buffer, uint32_t* length) {
  if (!block || !subBlock || !buffer || !length) return Fail(kErrorInvalidParameter);
  // No extent is passed in, so the caller must supply at least two readable bytes. The copy makes
  // no demand on the block's alignment.
  uint16_t rootLength;
  std::memcpy(&rootLength, block, 2);
  const Bytes bytes(block, rootLength);
  Node node;
  if (!ReadNode(bytes, 0, rootLength, node)) return Fail(kErrorNoAccess);
  // Backslashes are skipped wherever they stand, so "\" never enters FindChild and yields the
  // root's own value.
  for (const char16_t* p = subBlock; *p;) {
    if (*p == u'\\') {
      ++p;
      continue;
    }
    const char16_t* name = p;
    while (*p && *p != u'\\') ++p;
    Node child;
    switch (FindChild(bytes, node, name, static_cast<uint64_t>(p - name), child)) {
      case Found::kFault: return Fail(kErrorNoAccess);
      case Found::kNo: return Fail(kErrorResourceTypeNotFound);
      case Found::kYes: node = child; break;
    }
  }
  *buffer = const_cast<uint8_t*>(bytes.At(node.value));
  *length = static_cast<uint32_t>(node.type == 1 ? node.valueBytes / 2 : node.valueBytes);
  return true;
}

}  // namespace Platform
