#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Handle.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Volumes.h"

// Files of the emulated kernel: an open host file descriptor behind a handle, with the sharing
// rules of Windows enforced among this process's own handles.
namespace Platform::Emu {

// Access and share bits as the file calls take them.
constexpr uint32_t kAccessRead = 1;    // reading data
constexpr uint32_t kAccessWrite = 2;   // writing or appending data
constexpr uint32_t kAccessDelete = 4;  // deleting or renaming

// A folder entry as a directory query reports it.
struct DirectoryEntry {
  std::u16string name;
  uint32_t attributes = 0;
  int64_t creationTime = 0;  // 100 ns units since 1601
  int64_t accessTime = 0;
  int64_t writeTime = 0;
  int64_t size = 0;
  uint64_t fileId = 0;
};

class FileObject : public KernelObject {
 public:
  FileObject() : KernelObject(ObjectKind::File) {}
  ~FileObject() override;

  int fd = -1;
  uint32_t access = 0;  // kAccess... bits, for the sharing rules
  uint32_t share = 0;   // FILE_SHARE_READ 1, WRITE 2, DELETE 4
  bool canRead = false;
  bool canWrite = false;
  bool directory = false;
  bool volumeDevice = false;  // opened as the volume itself
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string host;                 // host path as opened
  std::shared_ptr<Volume> volume;   // the volume holding the file, if any
  FileIdentity identity;            // for journal records
  bool registered = false;          // entered in the share table
  // A directory query in progress: its entries, read at the first query or a restart.
  std::mutex queryMutex;
  bool queryStarted = false;
  std::vector<DirectoryEntry> queryEntries;
  size_t queryNext = 0;
};

// How to open: the Windows parameters after validation.
struct OpenRequest {
  std::string host;
  std::shared_ptr<Volume> volume;
  bool volumeDevice = false;
  uint32_t desiredAccess = 0;  // GENERIC_... and FILE_... bits
  uint32_t share = 0;
  uint32_t disposition = 0;    // CREATE_NEW 1 ... TRUNCATE_EXISTING 5
  bool allowDirectory = false;
  bool requireDirectory = false;
  bool requireNonDirectory = false;
};

// Opens the file; 0 with the handle, or a Windows error. `existed` tells whether the file was
// there before (for the 183 that CREATE_ALWAYS and OPEN_ALWAYS leave behind).
uint32_t OpenFile(const OpenRequest& request, HANDLE* handle, bool* existed);

// False when a handle of this process on the host file does not share `shareBit` (the file is
// then not to be deleted or renamed).
bool OpenersShare(uint64_t device, uint64_t inode, uint32_t shareBit);

// Identity of a host file for journal records; false when it cannot be read.
bool IdentityOf(const std::string& host, FileIdentity& identity, uint64_t* device = nullptr);

// The open file behind a handle, or null (error 6 is then set).
std::shared_ptr<FileObject> LookupFile(HANDLE handle);

}  // namespace Platform::Emu

namespace Platform::Emu {

// A path as the file calls take it: a host path ('/' first, or no Windows form at all) as given,
// a Windows form through the volume namespace. `error` is set for a null path (87) or one that
// cannot be resolved.
ResolvedPath ResolveFilePath(const char16_t* path);

}  // namespace Platform::Emu
