#pragma once
#include <cstdint>

#include "cx/Result.h"
#include "cx/String.h"

// The one way the kit replaces a file it owns (property collections, documents, settings), so
// that neither a failure nor a crash can leave the file half written or empty.
namespace CX::IO {

// What a save appends to the target's path to name its temporary file.
inline constexpr char16_t kSaveSuffix[] = u".tmp";

// Replaces the file at `path` with the `size` bytes at `data`, in steps:
//   1. create "<path>.tmp" beside it (emptied when a crash left one behind);
//   2. write all the bytes to it;
//   3. flush it to the disk and check that the flush succeeded;
//   4. rename it over the target and flush the folder (MoveFileExW, replace and write through).
// A failure in steps 1 to 4 leaves the target as it was, removes the temporary file and answers
// the failing step's status, which is the kit's own for that step; it is logged at level 1
// under "IOFOS" as "Failed to save file '{1}': {2}" (the path, the step's message):
//   13 "CreateFileW failed with error {1}"  (the temporary file cannot be made)
//   13 "WriteFile failed with error {1}", 11 "Failed to write all bytes"
//   23 "FlushFileBuffers failed with error {1}"
//   13 "MoveFileExW failed with error {1}"  (the rename or the folder's flush failed; when only
//                                            the flush failed, the target may already be new)
//   22 "Failed to allocate {1} bytes"        (the temporary path)
// A crash at any moment leaves the old or the new target, whole, and at most the one temporary
// file, which the next save of the same path reuses and removes.
//
// Two saves of one path at once: within the process they take turns (a lock per path, held only
// while this function runs), so each completes and the target ends whole with one of them. A
// save in another process holds the temporary file without sharing writes, so there the second
// saver fails at step 1 (13, error 32) and leaves both files alone; Windows enforces that share
// mode between processes, the emulated kernel only within one. Two spellings of one path (a
// relative and an absolute form, say) count as two paths.
Result SaveFile(const char16_t* path, const void* data, uint64_t size);

// The temporary file that a save of `path` writes: the path followed by kSaveSuffix.
// Throws std::bad_alloc when there is no memory for it.
CX::WString SaveTemporaryPath(const char16_t* path);

}  // namespace CX::IO
