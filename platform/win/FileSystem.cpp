/*
 * Forwards device control and volume, drive and DOS device queries to the Windows functions of the
 * same names, converting only types. No state is shared between calls, and errors are left where
 * the system put them. Text buffer sizes count characters, while those of DeviceIoControl count
 * bytes.
 */
#include "platform/FileSystem.h"

#include "platform/win/Win32.h"

namespace Platform {

bool DeviceIoControl(HANDLE device, uint32_t controlCode, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned, void* overlapped) {
  // The system needs somewhere to put the count when overlapped is null, so a local stands in and
  // the caller may pass null.
  DWORD done = 0;
  const bool ok = ::DeviceIoControl(device, controlCode, const_cast<void*>(in), inSize, out, outSize, &done,
                                    static_cast<::OVERLAPPED*>(overlapped));
  // Stored on failure too, since a call that ends with "more data" has still filled part of the
  // buffer. For an overlapped call still pending the count is not final.
  if (returned != nullptr) *returned = done;
  return ok;
}

bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, char16_t* volumeName, uint32_t size) {
  return Win::Ok(::GetVolumeNameForVolumeMountPointW(Win::W(mountPoint), Win::W(volumeName), size));
}

bool GetVolumeInformationW(const char16_t* rootPath, char16_t* label, uint32_t labelSize,
                           uint32_t* serialNumber, uint32_t* maxComponentLength,
                           uint32_t* fileSystemFlags, char16_t* fileSystemName,
                           uint32_t fileSystemNameSize) {
  // DWORD and uint32_t have the same width, so the system writes straight into the caller's
  // variables.
  return Win::Ok(::GetVolumeInformationW(Win::W(rootPath), Win::W(label), labelSize,
                                         reinterpret_cast<DWORD*>(serialNumber),
                                         reinterpret_cast<DWORD*>(maxComponentLength),
                                         reinterpret_cast<DWORD*>(fileSystemFlags), Win::W(fileSystemName),
                                         fileSystemNameSize));
}

bool GetVolumePathNameW(const char16_t* fileName, char16_t* volumePathName, uint32_t bufferLength) {
  return Win::Ok(::GetVolumePathNameW(Win::W(fileName), Win::W(volumePathName), bufferLength));
}

bool GetVolumePathNamesForVolumeNameW(const char16_t* volumeName, char16_t* volumePathNames,
                                      uint32_t bufferLength, uint32_t* returnLength) {
  DWORD length = 0;
  const bool ok = ::GetVolumePathNamesForVolumeNameW(Win::W(volumeName), Win::W(volumePathNames), bufferLength,
                                                     &length);
  // Stored on failure too: when the buffer is too short, this is the length to allocate for the
  // next try. The paths come as NUL-terminated strings, with an empty one ending the list.
  if (returnLength != nullptr) *returnLength = length;
  return ok;
}

// The narrow text goes to the system unconverted, so it is read in the ANSI code page, not as
// UTF-8.
bool GetVolumePathNamesForVolumeNameA(const char* volumeName, char* volumePathNames, uint32_t bufferLength,
                                      uint32_t* returnLength) {
  DWORD length = 0;
  const bool ok = ::GetVolumePathNamesForVolumeNameA(volumeName, volumePathNames, bufferLength, &length);
  if (returnLength != nullptr) *returnLength = length;
  return ok;
}

uint32_t GetDriveTypeW(const char16_t* rootPath) { return ::GetDriveTypeW(Win::W(rootPath)); }

uint32_t QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, uint32_t size) {
  return ::QueryDosDeviceW(Win::W(deviceName), Win::W(targetPath), size);
}

// One bit for each drive letter from A at bit 0: 0xC means C and D.
uint32_t GetLogicalDrives() { return ::GetLogicalDrives(); }

}  // namespace Platform
