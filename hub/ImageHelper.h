#pragma once
// Turns the driver's record of a process start or an image load into the image object of the
// process or module: the first properties of the file (and of a new process) from the record's
// typed values, what the record lacks made good from the volume table and the file itself,
// then the process manager's completion, the ancestry's rules and the property caches.
//
// The operation manager embeds one, initialises it at its Start and uninitialises it at its
// Stop, outside the driver's callbacks; between the two CreateImage runs on the worker threads,
// several calls at once, and only reads the fields. Each call builds an image of its own.
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IObjectFwd.h"

namespace Z::Paths {
class IVolumeDesignators;
}
namespace Z::Props {
class IProps;
}
namespace Z::Process {
class IManager;
class IInternalManager;
}  // namespace Z::Process
namespace Z::Util {
class ITime;
}

namespace Z::QB {

class IOperation;

class ImageHelper {
 public:
  static constexpr const char* kTag = "Z.QB.ImageHelper";

  // Where a record keeps each fact among its typed values; a value past the end of the values
  // or of another type counts as missing.
  struct ValueMap {
    uint64_t fileSize;      // int64
    uint64_t ntPath;        // wide string
    uint64_t fileSystem;    // uint32: the volume's file-system code
    uint64_t serialNumber;  // uint32
    uint64_t fileId;        // int64: the NTFS file reference number
    uint64_t usn;           // int64
    uint64_t volumeGuid;    // wide string: the volume GUID path
    uint64_t flags;         // uint32
    uint64_t deviceType;    // uint32
    uint64_t signatureLevel;  // uint8
    uint64_t scanId;        // int64
  };
  static const ValueMap kProcessStartValues;
  static const ValueMap kImageLoadValues;

  ImageHelper() = default;
  ~ImageHelper() { (void)Uninit(); }
  ImageHelper(const ImageHelper&) = delete;
  ImageHelper& operator=(const ImageHelper&) = delete;

  // Keeps the owner (not referenced) and takes the volume designators, the time service and
  // the process manager's two interfaces. 0; 23 when one is missing (logged, the helper left
  // uninitialised).
  uint32_t Init(IObjectManager* objectManager);
  // Gives the interfaces back. Always 0; safe on a helper that is partly or not initialised.
  uint32_t Uninit();

  // A new image for the operation's record, with one reference for the caller; null on
  // failure. For a process start `puid` receives the process UID as hexadecimal text (left as
  // given when the record has none) and `startTime` the start time as the record gives it;
  // both are required then and ignored for an image load. 0, or SaveProps's status; 16 for a
  // process start without them; 18 on a helper not initialised; 23 when the image or one of
  // its parts cannot be had.
  uint32_t CreateImage(IOperation* operation, IObject** image, bool processStart, String* puid,
                       uint64_t* startTime);

  // The NTFS file reference number and USN of the file at an NT path. 0; 13 when the file
  // cannot be opened (logged by the open); 23 when a query fails.
  static uint32_t ReadNtfsFileIdAndUsn(const WChar* ntPath, uint64_t* fileId, uint64_t* usn);

  bool IsInitialised() const { return internalManager_ != nullptr; }

 private:
  struct Facts;
  void WriteFileProps(IOperation* operation, Props::IProps* props, bool processStart, Facts& facts);
  void WriteStartProps(IOperation* operation, Props::IProps* props, String* puid, Facts& facts);
  void WriteParentPuid(Props::IProps* props, const Facts& facts);

  IObjectManager* objects_ = nullptr;
  Paths::IVolumeDesignators* designators_ = nullptr;
  Util::ITime* time_ = nullptr;
  Process::IManager* manager_ = nullptr;
  Process::IInternalManager* internalManager_ = nullptr;
};

}  // namespace Z::QB
