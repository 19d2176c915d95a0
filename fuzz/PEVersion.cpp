// Image files are outside input: the property providers read the kind and the version resource
// of whatever executable a process maps. Any bytes must give a kind or a status, never a fault
// and never a read past the data (the input is copied to a block of exactly its size, so the
// address sanitizer sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cx/FSHelper.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Z::Util::FSHelper& fs = Z::Util::FSHelper::Get();
  const std::unique_ptr<uint8_t[]> image(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(image.get(), data, size);

  uint32_t kind = 99;
  const Z::ErrorResult kindResult = fs.GetPEImageKind(image.get(), size, kind);
  Require(kind <= 4);
  Require(kindResult.Status() == 0 || kindResult.Status() == 12);

  Z::Util::FSHelper::VersionRecord record;
  const Z::ErrorResult version = fs.GetVersionStrings(u"C:\\fuzz.dll", image.get(), size, record);
  const uint32_t status = version.Status();
  Require(status == 0 || status == 12 || status == 23);
  // The strings come from inside the image, so none can be longer than it.
  for (const Z::WString* text : {&record.productName, &record.companyName, &record.fileDescription}) {
    Require(text->size() <= size / 2);
  }
  return 0;
}
