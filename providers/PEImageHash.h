#pragma once
#include <cstdint>

#include "providers/BCryptHashSet.h"

namespace Z::Nano {
class Environment;
}  // namespace Z::Nano

namespace Z::PropsProvider {

// The Authenticode image hash of a file mapped in memory, SHA-1 and SHA-256 in one pass: every
// byte except the optional header's CheckSum, the certificate-table entry of the data directory
// and the certificate table, then zero bytes up to a multiple of eight of the file's size. A file
// without a PE signature where its MZ header points is hashed whole, without padding; one with a
// PE signature whose headers fail the checks is not hashed at all. Every header field is checked
// against the size before it is used. A plain record with a table of functions, made from and
// freed to a pool the caller owns; one caller at a time, and one file a context: the system's
// hashes take no data once finished.
//
//   PEImageHash* context = nullptr;
//   if (PEImageHash::Create(&context, pool) == 0) {
//     if (context->hash(context, data, size) == 0) context->getDigest(context, 1, &sha256, &length);
//     context->destroy(context);
//   }
struct PEImageHash {
  // One excluded stretch of the file.
  struct Range {
    const uint8_t* start;
    uint32_t length;
  };
  // Entry 0 stays empty; the CheckSum, the directory entry and the certificate table follow in
  // the order of their starts.
  static constexpr uint32_t kRanges = 4;

  uint32_t (*hash)(PEImageHash* context, const uint8_t* data, uint32_t size);
  uint32_t (*getDigest)(const PEImageHash* context, uint64_t index, const uint8_t** digest, uint32_t* length);
  Nano::Environment* (*getPool)(const PEImageHash* context);
  uint32_t (*destroy)(PEImageHash* context);
  Nano::Environment* pool;
  BCryptHashSet* hashSet;
  const uint8_t* data;
  uint32_t size;
  const uint8_t* ntHeaders;
  uint32_t sectionAlignment;
  uint32_t sectionCount;
  const uint8_t* sectionTable;
  uint32_t sizeOfHeaders;

  // A context with its SHA-1 and SHA-256 set: 0; 16 without an out pointer or a pool, 22 when
  // the pool refuses, else the set's status (nothing is left behind).
  static uint32_t Create(PEImageHash** out, Nano::Environment* pool);
  // Hashes the whole file and finishes both digests: 0; 16 for a null context, set or data, or
  // a malformed PE image; 10 when the data's end would wrap; the set's status (23) when a system
  // hash fails, the digests then unfinished.
  static uint32_t Hash(PEImageHash* context, const uint8_t* data, uint32_t size);
  // Index 0 SHA-1 (20 bytes), 1 SHA-256 (32), valid after Hash succeeded and owned by the set: 0;
  // 16 for a null context, set or out pointer or an index past the count; 18 without a digest.
  static uint32_t GetDigest(const PEImageHash* context, uint64_t index, const uint8_t** digest, uint32_t* length);
  static Nano::Environment* GetPool(const PEImageHash* context);
  // Destroys the set, then frees the context: 0, or 16 for a null context.
  static uint32_t Destroy(PEImageHash* context);

  // Checks the headers of data and size already recorded in the context, fills its header
  // fields and adds the excluded ranges: 0, 16 for a malformed image, 10 when the data wraps.
  static uint32_t ParseHeaders(PEImageHash* context, Range (&ranges)[kRanges], uint32_t& rangeCount);
};

}  // namespace Z::PropsProvider
