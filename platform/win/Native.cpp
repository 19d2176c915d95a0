/*
 * Reaches ntdll procedures by name at run time and wraps the Win32 file mapping calls. Each ntdll
 * wrapper looks its procedure up on the first call and keeps the pointer in a function static,
 * whose initialisation is thread-safe. Arguments pass through as they are, except that both ways
 * of making a section go through DataSection. The Nt calls return their NTSTATUS, which
 * RtlNtStatusToDosError turns into a Win32 code, while the mapping calls report through the
 * thread's last error.
 */
#include "platform/Native.h"

#include "platform/win/Win32.h"

namespace Platform {
namespace {

constexpr uint32_t kSecCommit = 0x08000000;

// The ntdll procedure of the kit's shape; null when this system lacks it.
template <typename Fn>
Fn Ntdll(const char* name) {
  // ntdll stays loaded for the life of the process, so the handle can be kept without a reference.
  static const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // The leading :: matters: this namespace's own GetProcAddress answers "NtCreateSection" with the
  // wrapper below, which would then call itself without end.
  return ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name))) : nullptr;
}

// The kit reads an image section as the file's bytes (its resource walker translates through
// the section table), so sections are made as plain read-only data.
uint32_t DataSection(uint32_t attributes) {
  // The image bit is swapped for the commit bit and the rest is kept: page protection 0x02 with
  // kSecImage set becomes 0x08000002, while a plain 0x02 passes unchanged. A view then follows
  // file offsets, not the addresses the image would have when loaded.
  return (attributes & kSecImage) ? (attributes & ~kSecImage) | kSecCommit : attributes;
}

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
  static const auto fn = Ntdll<RtlInitUnicodeStringFn>("RtlInitUnicodeString");
  // The characters are not copied: destination points at source, which must outlive it.
  fn(destination, source);
}

NTSTATUS NtOpenFile(HANDLE* file, uint32_t desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, uint32_t shareAccess, uint32_t openOptions) {
  static const auto fn = Ntdll<NtOpenFileFn>("NtOpenFile");
  return fn(file, desiredAccess, attributes, ioStatus, shareAccess, openOptions);
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* ioStatus, void* information,
                                uint32_t length, uint32_t informationClass) {
  static const auto fn = Ntdll<NtQueryInformationFileFn>("NtQueryInformationFile");
  return fn(file, ioStatus, information, length, informationClass);
}

NTSTATUS NtQueryEaFile(HANDLE file, IO_STATUS_BLOCK* ioStatus, void* buffer, uint32_t length,
                       uint8_t returnSingleEntry, void* eaList, uint32_t eaListLength,
                       uint32_t* eaIndex, uint8_t restartScan) {
  static const auto fn = Ntdll<NtQueryEaFileFn>("NtQueryEaFile");
  return fn(file, ioStatus, buffer, length, returnSingleEntry, eaList, eaListLength, eaIndex, restartScan);
}

NTSTATUS NtQueryDirectoryFile(HANDLE file, HANDLE event, void* apcRoutine, void* apcContext,
                              IO_STATUS_BLOCK* ioStatus, void* information, uint32_t length,
                              uint32_t informationClass, uint8_t returnSingleEntry,
                              UNICODE_STRING* fileName, uint8_t restartScan) {
  static const auto fn = Ntdll<NtQueryDirectoryFileFn>("NtQueryDirectoryFile");
  // On a file opened for asynchronous I/O this may return before it is done; ioStatus and the
  // buffer must stay valid until it completes.
  return fn(file, event, apcRoutine, apcContext, ioStatus, information, length, informationClass,
            returnSingleEntry, fileName, restartScan);
}

// Windows 10 and later only: elsewhere the level is not available.
NTSTATUS NtGetCachedSigningLevel(HANDLE file, uint32_t* flags, uint8_t* signingLevel,
                                 uint8_t* thumbprint, uint32_t* thumbprintSize,
                                 uint32_t* thumbprintAlgorithm) {
  static const auto fn = Ntdll<NtGetCachedSigningLevelFn>("NtGetCachedSigningLevel");
  // A failed lookup is kept like any other result, so a wrapper for a procedure that some systems
  // lack must test for null on each call, as here.
  if (fn == nullptr) return kStatusNotSupported;
  return fn(file, flags, signingLevel, thumbprint, thumbprintSize, thumbprintAlgorithm);
}

NTSTATUS NtCreateSection(HANDLE* section, uint32_t desiredAccess, OBJECT_ATTRIBUTES* attributes,
                         int64_t* maximumSize, uint32_t pageProtection, uint32_t allocationAttributes,
                         HANDLE file) {
  static const auto fn = Ntdll<NtCreateSectionFn>("NtCreateSection");
  return fn(section, desiredAccess, attributes, maximumSize, pageProtection, DataSection(allocationAttributes),
            file);
}

NTSTATUS NtMapViewOfSection(HANDLE section, HANDLE process, void** baseAddress, uintptr_t zeroBits,
                            size_t commitSize, int64_t* sectionOffset, size_t* viewSize,
                            uint32_t inheritDisposition, uint32_t allocationType, uint32_t pageProtection) {
  static const auto fn = Ntdll<NtMapViewOfSectionFn>("NtMapViewOfSection");
  // baseAddress and viewSize are read as well as written: a null base lets the system choose the
  // place, and a zero size maps to the end of the section.
  return fn(section, process, baseAddress, zeroBits, commitSize, sectionOffset, viewSize, inheritDisposition,
            allocationType, pageProtection);
}

NTSTATUS NtUnmapViewOfSection(HANDLE process, void* baseAddress) {
  static const auto fn = Ntdll<NtUnmapViewOfSectionFn>("NtUnmapViewOfSection");
  return fn(process, baseAddress);
}

NTSTATUS NtClose(HANDLE handle) {
  static const auto fn = Ntdll<NtCloseFn>("NtClose");
  return fn(handle);
}

uint32_t RtlNtStatusToDosError(NTSTATUS status) {
  static const auto fn = Ntdll<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError");
  return fn(status);
}

char RtlUpperChar(char c) {
  static const auto fn = Ntdll<RtlUpperCharFn>("RtlUpperChar");
  return fn(c);
}

char16_t RtlUpcaseUnicodeChar(char16_t c) {
  static const auto fn = Ntdll<RtlUpcaseUnicodeCharFn>("RtlUpcaseUnicodeChar");
  return fn(c);
}

char16_t RtlDowncaseUnicodeChar(char16_t c) {
  static const auto fn = Ntdll<RtlDowncaseUnicodeCharFn>("RtlDowncaseUnicodeChar");
  return fn(c);
}

HANDLE CreateFileMappingW(HANDLE file, const void* security, uint32_t pageProtection,
                          uint32_t maximumSizeHigh, uint32_t maximumSizeLow, const char16_t* name) {
  // Here the section attributes share one argument with the page protection, so DataSection gets
  // both together.
  return ::CreateFileMappingW(file, static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(security)),
                              DataSection(pageProtection), maximumSizeHigh, maximumSizeLow, Win::W(name));
}

void* MapViewOfFile(HANDLE mapping, uint32_t desiredAccess, uint32_t offsetHigh, uint32_t offsetLow,
                    size_t bytes) {
  return ::MapViewOfFile(mapping, desiredAccess, offsetHigh, offsetLow, bytes);
}

bool UnmapViewOfFile(const void* baseAddress) { return Win::Ok(::UnmapViewOfFile(baseAddress)); }

}  // namespace Platform
