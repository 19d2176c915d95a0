#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "platform/Handle.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Image {

// How Open reaches the file. Other bits have no meaning.
namespace OpenFlags {
// Through the driver by the operation's "scan_id": a section first, then a file handle.
inline constexpr uint64_t KM = 0x1;
// By the image's own open of "file.ntpath" or "file.path", as the parent process's user when
// the file lies on a remote volume.
inline constexpr uint64_t UM = 0x2;
// The opening that opens the file counts twice, so the file stays open past its Close.
inline constexpr uint64_t KeepOpen = 0x40000000;
}  // namespace OpenFlags

// One file under examination (a started process's image, a loaded module, a file read by path)
// with everything the kit keeps about it, reached through the image object's inner objects.
// Openings of the file are counted apart from the object's references. One thread at a time
// opens, maps or closes an image.
class IImage : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Image.IImage";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Opens the file, or adds an opening when it is open (whatever the flags). 0 when the image is
  // open afterwards; otherwise the status of the last road tried, the image left closed.
  virtual uint32_t Open(uint64_t flags) = 0;
  // Drops one opening; the last one releases handles, mapping and impersonation. Always 0.
  virtual uint32_t Close() = 0;
  // A file or section handle is held.
  virtual bool IsOpen() = 0;
  // The read-only view of the file, mapped on first use; null (and a later call tries again)
  // when it cannot be mapped.
  virtual const uint8_t* GetData() = 0;
  // The bytes mapped; 0 when mapping fails.
  virtual uint64_t GetSize() = 0;
  // A file handle of the open image, obtained on first request; null when none can be had.
  // Owned by the image until its last Close.
  virtual Platform::HANDLE GetHandle() = 0;
  // The image path in DOS and in NT form, as the internal state keeps them.
  virtual const WChar* GetFirstString() = 0;
  virtual const WChar* GetSecondString() = 0;
  // The object manager through which the driver is found; not counted, it must outlive every
  // opening. Always 0.
  virtual uint32_t SetObjectManager(IObjectManager* manager) = 0;
};

}  // namespace Z::Image
