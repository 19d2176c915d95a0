#pragma once
// The persistent cache of file properties ("Z.PropsCache.KVSQLite"). A file is known by three
// keys that hold only on NTFS volumes: the volume GUID ("volume.guid", 16 bytes in the order of
// its text form), the volume's change-journal id ("volume.ntfs_journal_id") and the file id
// ("file.ntfs_id"). A cached entry carries the file's USN ("file.ntfs_usn") when it was saved,
// and is used while the file's USN is unchanged or the journal shows no change of the file.
//
//   Z::Props::IPropsCache* cache = Z::GetInterface<Z::Props::IPropsCache>(manager);
//   cache->Load(image);     // adds what was cached, unflagged properties kept
//   ...                     // the providers fill in the rest and flag what is to be kept
//   cache->Save(image);     // queued: written by the batched writer's next pass
//
// Cursors are opaque handles over a statement borrowed from the cache's pool: end each with the
// End call of its kind, and use one cursor from one thread at a time.
//
// Statuses: 0; 3 not cached (LoadByPath); 16 bad arguments, no property collection or no cache
// key; 21 a pattern that does not convert; 22 no memory or the cache is not open (Save); 23 the
// cache is not open or a statement failed; 31 the end of an enumeration.
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Props {

class IProps;

class IPropsCache : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.IPropsCache";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The owner answers "Z.Props.Props". Load leaves the collection as it was when nothing usable
  // is cached (compare its count before and after to know); Save queues the flagged properties
  // but "file.path", which the cache keeps beside them, under the file's key.
  virtual uint32_t Load(IObject* owner) = 0;
  virtual uint32_t Save(IObject* owner) = 0;

  // Every cached volume: its journal id, GUID bytes and text ("{...}", 38 characters and a
  // NUL), drive letter (0 when it has none, '?' when it was not found), file-system code and
  // volume type. Every output may be null.
  virtual uint32_t BeginVolumeEnumeration(void** cursor) = 0;
  virtual uint32_t EndEnumeration(void* cursor) = 0;
  virtual uint32_t NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, char* guidText, char* letter,
                              uint32_t* fileSystem, uint32_t* volumeType) = 0;
  virtual uint32_t NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, WChar* guidText, WChar* letter,
                              uint32_t* fileSystem, uint32_t* volumeType) = 0;
  // Cached files whose drive letter, ":\" and stored path match a wildcard pattern without case
  // ("C:\Windows\*.dll"; "*" stays within a folder, "**" crosses them), or every file of one
  // volume; a file is listed once per path it was saved under. The volume's GUID bytes are
  // read while the cursor lives.
  virtual uint32_t BeginFileEnumeration(void** cursor, const WChar* pattern) = 0;
  virtual uint32_t BeginFileEnumeration(void** cursor, const char* pattern) = 0;
  virtual uint32_t BeginFileEnumeration(void** cursor, const uint8_t* guid) = 0;
  virtual uint32_t EndFileEnumeration(void* cursor) = 0;
  // The next file's cached properties, with its keys, "file.path" (within the volume) and the
  // volume facts set unflagged. 23 for a row without a path; the cursor then moves on.
  virtual uint32_t NextFile(void* cursor, IProps* target) = 0;
  // Drops the volumes whose change journal was made anew (the volume table knows a different
  // journal id) and the blobs no file uses; queued. Failures are logged; always 0.
  virtual uint32_t Clean() = 0;
  // Returns once the writes queued so far are written. 23 when not open or the writer refuses.
  virtual uint32_t FlushAsyncOperations() = 0;

  // A cached file of a volume named by a text that holds its "{GUID}", by path within the
  // volume (the path's volume prefix is cut off first; compared without case) or by file id;
  // the newest row wins. LoadByPath answers 3 on a miss, LoadByFileID 0 with nothing added.
  virtual uint32_t LoadByPath(const WChar* volume, const WChar* path, IProps* target) = 0;
  virtual uint32_t LoadByFileID(const WChar* volume, uint64_t fileId, IProps* target) = 0;
};

}  // namespace Z::Props
