#pragma once
#include <cstdint>

// C runtime calls that the kit makes by their Windows names, with the runtime's errno values
// (ENOENT and EACCES have the same numbers on both systems).
namespace Platform {

inline constexpr int kErrnoNoEntry = 2;        // ENOENT
inline constexpr int kErrnoAccessDenied = 13;  // EACCES

// Deletes a file by its native UTF-8 path: 0, or -1 with errno set. As on Windows, a file that a
// handle of this process holds without delete sharing, or a folder, gives EACCES.
int _unlink(const char* path);

// The calling thread's errno; callers clear it before a call whose failure they read.
int GetErrno();
void SetErrno(int value);

// Seconds since 1970-01-01 00:00 UTC, also stored through `destination` when it is given.
int64_t _time64(int64_t* destination);

}  // namespace Platform
