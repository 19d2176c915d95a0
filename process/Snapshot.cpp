/*
 * Stores process entries together with their own heap copies of the texts, so an entry outlives
 * the strings it was made from. Append converts and copies, then stores; the destructor frees the
 * texts of each stored entry through the helper that also cleans up a failed Append.
 */
#include "process/Snapshot.h"

#include <cstring>
#include <new>

#include "cx/Utf8Conversion.h"
#include "sdk/ZMem.h"

namespace Z::Process {
namespace {

template <typename C>
C* Copy(const C* text, uint64_t length) {
  // One unit more than the length holds the terminator: 3 two-byte characters take 8 bytes, and an
  // empty text still gets its own buffer.
  auto* copy = static_cast<C*>(ZMem::Allocate(ZMem::kProcess, (length + 1) * sizeof(C)));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, text, length * sizeof(C));
  copy[length] = 0;
  return copy;
}

const char* CopyText(const char* text) { return Copy(text, std::strlen(text)); }

}  // namespace

Snapshot::~Snapshot() {
  for (SnapshotEntry& entry : entries_) FreeTexts(entry);
}

void Snapshot::FreeTexts(SnapshotEntry& entry) {
  for (const void* text : {static_cast<const void*>(entry.parentPuid), static_cast<const void*>(entry.puid),
                           static_cast<const void*>(entry.path)}) {
    if (text != nullptr) ZMem::Free(ZMem::kProcess, const_cast<void*>(text));
  }
}

uint32_t Snapshot::Append(const SnapshotEntry& entry, const char* path) {
  WString wide;
  const uint32_t converted = Str::UTF8ToWString(path != nullptr ? path : "", wide);
  if (converted != 0) return converted == 22 ? 22 : 21;
  // This copies the caller's text pointers too, so all three must be replaced before FreeTexts may
  // see the copy.
  SnapshotEntry copy = entry;
  copy.path = Copy(wide.c_str(), wide.size());
  copy.puid = CopyText(entry.puid != nullptr ? entry.puid : "");
  copy.parentPuid = entry.parentPuid != nullptr ? CopyText(entry.parentPuid) : nullptr;
  const bool copied = copy.path != nullptr && copy.puid != nullptr && (entry.parentPuid == nullptr || copy.parentPuid != nullptr);
  if (copied) {
    try {
      entries_.push_back(copy);
      return 0;
    } catch (const std::bad_alloc&) {
    }
  }
  // Nothing was stored, so the copies are still ours; those that failed are null and skipped.
  FreeTexts(copy);
  return 22;
}

}  // namespace Z::Process
