#pragma once
// Files known not to be PE images, by change-journal id and file id, kept in the property
// cache's file so that a volume walk need not read them again. Every call runs at once on the
// caller's thread. Statuses: 0; 23 not open, or the statement failed (Add of a listed pair).
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Props {

class INonPEFilesCache : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.INonPEFilesCache";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t Add(uint64_t journalId, uint64_t fileId) = 0;
  // Removing what is not listed succeeds.
  virtual uint32_t Remove(uint64_t journalId, uint64_t fileId) = 0;
  virtual uint32_t RemoveJournal(uint64_t journalId) = 0;
  virtual uint32_t Clear() = 0;
  // `found` is left unset on failure.
  virtual uint32_t Contains(uint64_t journalId, uint64_t fileId, bool* found) = 0;
};

}  // namespace Z::Props
