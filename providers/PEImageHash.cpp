/*
 * Computes SHA-1 and SHA-256 over a file already in memory, in the Authenticode manner for PE
 * images: the checksum field, the certificate directory entry and the certificate table are left
 * out. Create builds a context and its hash set from one pool. Hash then decides whether the file
 * is PE, lets ParseHeaders check the headers and list the ranges to skip, and feeds the rest to
 * the set. GetDigest is for use after a successful Hash, and Destroy gives the memory back. The
 * context keeps pointers into the caller's data, which it does not own.
 */
#include "providers/PEImageHash.h"

#include <cstring>

#include "hub/NanoEnvironment.h"

namespace Z::PropsProvider {
namespace {

// What the headers must hold: the PE signature, the file header and an optional header with its
// data directory up to the certificate entry, in either form.
constexpr uint32_t kHeadersSize = 248;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kCheckSumOffset = 64;       // in the optional header, both forms
// The data directory starts at 96 in the 32-bit optional header and at 112 in the 64-bit one, with
// 8 bytes an entry: 96 + 4 * 8 = 128 and 112 + 4 * 8 = 144.
constexpr uint32_t kCertificateEntry32 = 128;  // data directory entry 4
constexpr uint32_t kCertificateEntry64 = 144;
constexpr uint32_t kPaddingUnit = 8;

// A little-endian field at any alignment; callers have checked it lies inside the data.
template <typename T>
T Field(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool StartsWithMZ(const uint8_t* data, uint32_t size) { return size >= 2 && data[0] == 'M' && data[1] == 'Z'; }

// Whether the bytes at the MZ header's new-header offset are "PE\0\0"; such a file is hashed
// as a PE image, any other whole.
bool PointsAtPESignature(const uint8_t* data, uint32_t size) {
  // The length test comes first so that `size - 64` cannot wrap. In a 1024-byte file an offset of
  // 960 is still looked at, while 961 makes the file hash whole.
  if (size < 64 || !StartsWithMZ(data, size)) return false;
  const uint32_t offset = Field<uint32_t>(data + 60);
  return offset <= size - 64 && Field<uint32_t>(data + offset) == 0x00004550;
}

// Inserts a range before the first one (from entry 1 on) that does not start lower.
void AddRange(PEImageHash::Range (&ranges)[PEImageHash::kRanges], uint32_t& count, const uint8_t* start,
              uint32_t length) {
  // Entry 0 stays unused, so kRanges - 1 ranges fit. Their address order is what lets Hash go
  // through the data once, forwards.
  if (count + 1 >= PEImageHash::kRanges) return;
  uint32_t at = 1;
  while (at <= count && ranges[at].start < start) ++at;
  for (uint32_t i = count + 1; i > at; --i) ranges[i] = ranges[i - 1];
  ranges[at] = {start, length};
  ++count;
}

bool AcceptedMachine(uint16_t machine) {
  switch (machine) {
    case 0x014C: case 0x01C0: case 0x01C4: case 0x0200: case 0x8664: case 0xAA64: return true;
    default: return false;
  }
}

bool Is32BitMachine(uint16_t machine) { return machine == 0x014C || machine == 0x01C0 || machine == 0x01C4; }

uint32_t HashWhole(BCryptHashSet* set, const uint8_t* data, uint32_t size) {
  if (const uint32_t status = BCryptHashSet::Update(set, data, size)) return status;
  return BCryptHashSet::Finish(set);
}

}  // namespace

uint32_t PEImageHash::Create(PEImageHash** out, Nano::Environment* pool) {
  if (out == nullptr || pool == nullptr) return 16;
  *out = nullptr;
  auto* context = static_cast<PEImageHash*>(Nano::Alloc(pool, sizeof(PEImageHash)));
  if (context == nullptr) return 22;
  // Zeroing leaves hashSet null, so the failure path below can tell whether a set was made and
  // needs destroying.
  std::memset(context, 0, sizeof *context);
  context->pool = pool;
  static constexpr uint32_t kIds[2] = {BCryptHashSet::kSha1, BCryptHashSet::kSha256};
  if (const uint32_t status = BCryptHashSet::Create(&context->hashSet, kIds, pool)) {
    if (context->hashSet != nullptr) BCryptHashSet::Destroy(context->hashSet);
    Nano::Free(pool, context);
    return status;
  }
  context->hash = &Hash;
  context->getDigest = &GetDigest;
  context->getPool = &GetPool;
  context->destroy = &Destroy;
  *out = context;
  return 0;
}

uint32_t PEImageHash::Hash(PEImageHash* context, const uint8_t* data, uint32_t size) {
  if (context == nullptr || context->hashSet == nullptr || data == nullptr) return 16;
  BCryptHashSet* set = context->hashSet;
  if (!PointsAtPESignature(data, size)) return HashWhole(set, data, size);

  context->data = data;
  context->size = size;
  Range ranges[kRanges] = {};
  uint32_t rangeCount = 0;
  // Once the PE signature is found there is no way back to the whole-file hash: headers that
  // ParseHeaders refuses end the call with its status.
  if (const uint32_t status = ParseHeaders(context, ranges, rangeCount)) return status;

  // A failed update would leave a digest of other bytes: it ends the hash with its status.
  const uint8_t* position = data;
  uint32_t remaining = size;
  // A pass hashes up to the next range, then steps over it. In a 5000-byte 32-bit image with its
  // PE header at 128 and a certificate table at 4096, bytes 0-215, 220-279 and 288-4095 are
  // hashed; the checksum at 216, the entry at 280 and the last 904 bytes are left out.
  for (uint32_t i = 1; i <= rangeCount && remaining != 0; ++i) {
    const Range& range = ranges[i];
    if (range.start >= position) {
      const uint64_t before = static_cast<uint64_t>(range.start - position);
      const uint32_t length = before < remaining ? static_cast<uint32_t>(before) : remaining;
      if (const uint32_t status = BCryptHashSet::Update(set, position, length)) return status;
      position += length;
      remaining -= length;
    }
    const uint8_t* end = range.start + range.length;
    if (end >= position) {
      const uint64_t skipped = static_cast<uint64_t>(end - position);
      const uint32_t length = skipped < remaining ? static_cast<uint32_t>(skipped) : remaining;
      position += length;
      remaining -= length;
    }
  }
  if (remaining != 0) {
    if (const uint32_t status = BCryptHashSet::Update(set, position, remaining)) return status;
  }

  // Padding counts from the file's size, not from the bytes hashed.
  static constexpr uint8_t kZeros[kPaddingUnit] = {};
  // The outer remainder turns a full unit into none: size 5000 gives 0 zeros, 5001 gives 7.
  const uint32_t padding = (kPaddingUnit - size % kPaddingUnit) % kPaddingUnit;
  if (padding != 0) {
    if (const uint32_t status = BCryptHashSet::Update(set, kZeros, padding)) return status;
  }
  return BCryptHashSet::Finish(set);
}

uint32_t PEImageHash::ParseHeaders(PEImageHash* context, Range (&ranges)[kRanges], uint32_t& rangeCount) {
  const uint8_t* data = context->data;
  const uint64_t size = context->size;
  if (reinterpret_cast<uintptr_t>(data) + size < reinterpret_cast<uintptr_t>(data)) return 10;
  if (size < 64 || !StartsWithMZ(data, context->size)) return 16;

  // All arithmetic below is in 64 bits over values of at most 32, so nothing wraps.
  const int64_t offset = static_cast<int32_t>(Field<uint32_t>(data + 60));
  // The offset was read as signed, so values from 0x80000000 up are negative and fail the first
  // test. The subtraction comes last because it would wrap for an offset beyond the size.
  if (offset < 64 || offset > static_cast<int64_t>(size) || size - static_cast<uint64_t>(offset) < kHeadersSize) {
    return 16;
  }
  const uint8_t* nt = data + offset;
  if (Field<uint32_t>(nt) != 0x00004550) return 16;
  const uint8_t* fileHeader = nt + 4;
  const uint16_t optionalSize = Field<uint16_t>(fileHeader + 16);
  if (optionalSize == 0) return 16;

  uint16_t machine = Field<uint16_t>(fileHeader);
  // Machine 0x3A64 is handled as 0x014C, so such a file must carry the 0x10B optional header.
  if (machine == 0x3A64) machine = 0x014C;
  if (!AcceptedMachine(machine)) return 16;
  const uint8_t* optional = fileHeader + kFileHeaderSize;
  const uint16_t magic = Field<uint16_t>(optional);
  uint32_t certificateEntry = 0;
  if (magic == 0x10B && Is32BitMachine(machine)) {
    certificateEntry = kCertificateEntry32;
  } else if (magic == 0x20B && !Is32BitMachine(machine)) {
    certificateEntry = kCertificateEntry64;
  } else {
    return 16;
  }
  AddRange(ranges, rangeCount, optional + kCheckSumOffset, 4);

  const uint32_t sectionAlignment = Field<uint32_t>(optional + 32);
  const uint32_t fileAlignment = Field<uint32_t>(optional + 36);
  const uint32_t sizeOfHeaders = Field<uint32_t>(optional + 60);
  if (sizeOfHeaders == 0 || sizeOfHeaders >= size) return 16;
  if (!IsPowerOfTwo(fileAlignment) || !IsPowerOfTwo(sectionAlignment) || sectionAlignment < fileAlignment) return 16;
  // Below 512 both alignments must be equal: 16 with 16 passes, 16 with 4096 is refused.
  if (fileAlignment < 512 && fileAlignment != sectionAlignment) return 16;

  const uint32_t sectionCount = Field<uint16_t>(fileHeader + 2);
  // The section table follows the declared optional header size, not a fixed one: offset 128 with
  // size 224 puts it at 376, and 3 sections end it at 496.
  const uint64_t tableStart = static_cast<uint64_t>(offset) + 4 + kFileHeaderSize + optionalSize;
  const uint64_t tableEnd = tableStart + uint64_t{sectionCount} * kSectionHeaderSize;
  if (tableEnd > size) return 16;
  // Grows to the end of the furthest section data, starting from the end of the section table; the
  // certificate table may not begin before it.
  uint64_t coveredEnd = tableEnd;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint8_t* section = data + tableStart + uint64_t{i} * kSectionHeaderSize;
    const uint64_t rawSize = Field<uint32_t>(section + 16);
    const uint64_t rawStart = Field<uint32_t>(section + 20);
    if (rawStart != 0 && rawStart < tableEnd) return 16;
    if (rawStart + rawSize > UINT32_MAX || rawStart + rawSize > size) return 16;
    if (rawSize != 0 && rawStart + rawSize > coveredEnd) coveredEnd = rawStart + rawSize;
    if (uint64_t{sectionAlignment} - 1 + rawSize > UINT32_MAX) return 16;
  }

  const uint8_t* entry = optional + certificateEntry;
  AddRange(ranges, rangeCount, entry, 8);
  context->ntHeaders = nt;
  context->sectionAlignment = sectionAlignment;
  context->sectionCount = sectionCount;
  context->sectionTable = data + tableStart;
  context->sizeOfHeaders = sizeOfHeaders;

  const uint64_t tableOffset = Field<uint32_t>(entry);
  const uint64_t tableSize = Field<uint32_t>(entry + 4);
  // Without a certificate table the image is still hashed, leaving out only the checksum and the
  // directory entry.
  if (tableOffset == 0 || tableSize == 0) return 0;
  // The certificate table must be the last thing in the file: 4096 + 904 passes for 5000 bytes,
  // but one more byte behind it gives 16.
  if (tableOffset < coveredEnd || tableOffset > size || tableOffset + tableSize > UINT32_MAX ||
      tableOffset + tableSize != size || tableOffset < sizeOfHeaders || tableOffset % 4 != 0) {
    return 16;
  }
  AddRange(ranges, rangeCount, data + tableOffset, static_cast<uint32_t>(tableSize));
  return 0;
}

uint32_t PEImageHash::GetDigest(const PEImageHash* context, uint64_t index, const uint8_t** digest,
                                uint32_t* length) {
  if (context == nullptr) return 16;
  return BCryptHashSet::GetDigest(context->hashSet, index, digest, length);
}

Nano::Environment* PEImageHash::GetPool(const PEImageHash* context) {
  return context != nullptr ? context->pool : nullptr;
}

uint32_t PEImageHash::Destroy(PEImageHash* context) {
  if (context == nullptr) return 16;
  // The set goes first, while the context still holds the pointer to it.
  if (context->hashSet != nullptr) BCryptHashSet::Destroy(context->hashSet);
  Nano::Free(context->pool, context);
  return 0;
}

}  // namespace Z::PropsProvider
