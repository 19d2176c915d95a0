#include "sdk/StreamHelper.h"

#include "sdk/ClassRegistry.h"
#include "sdk/FileInputStream.h"
#include "sdk/FileOutputStream.h"
#include "sdk/QueryInterface.h"

namespace Z::IO {
namespace {

const SDK::ClassRegistration kRegistration{StreamHelper::kClassId, &StreamHelper::Factory};

// A new stream of class S opened by `open`, as its interface I with the factory's one
// reference; null when it cannot be made or opened (the stream is then freed).
template <typename S, typename I, typename Open>
I* MakeOpened(Open open) {
  S* stream = S::Make(nullptr);
  if (stream == nullptr) return nullptr;
  if (open(*stream) != 0) {
    stream->Release();
    return nullptr;
  }
  // Handed out through the object, so that the interface's counts reach it.
  I* part = QueryInterface<I>(stream);
  stream->Release();
  return part;
}

}  // namespace

// An existing file for reading.
IInputStream* StreamHelper::OpenInputStream(const char16_t* path) {
  return MakeOpened<FileInputStream, IInputStream>([&](FileInputStream& s) { return s.Open(path); });
}

// The same by a UTF-8 path, opened under its long-path form.
IInputStream* StreamHelper::OpenInputStream(const char* path) {
  return MakeOpened<FileInputStream, IInputStream>([&](FileInputStream& s) { return s.OpenUTF8(path); });
}

// A file created anew for writing.
IOutputStream* StreamHelper::OpenOutputStream(const char16_t* path) {
  return MakeOpened<FileOutputStream, IOutputStream>([&](FileOutputStream& s) { return s.Open(path); });
}

// The same by a UTF-8 path, opened under its long-path form.
IOutputStream* StreamHelper::OpenOutputStream(const char* path) {
  return MakeOpened<FileOutputStream, IOutputStream>([&](FileOutputStream& s) { return s.OpenUTF8(path); });
}

}  // namespace Z::IO
