#include "sdk/ModuleFileName.h"

#include "platform/Modules.h"
#include "sdk/ZMem.h"

namespace Z::Debug {
namespace {

constexpr uint32_t kFirstSize = 256;
constexpr uint32_t kLastSize = 32768;

// A GENHEAP block for `size` characters, given back when the scope ends.
class NameBuffer {
 public:
  explicit NameBuffer(uint32_t size)
      : text_(static_cast<char16_t*>(ZMem::Allocate(ZMem::kGenHeap, uint64_t{size} * sizeof(char16_t)))) {}
  ~NameBuffer() {
    if (text_ != nullptr) ZMem::Free(ZMem::kGenHeap, text_);
  }
  NameBuffer(const NameBuffer&) = delete;
  NameBuffer& operator=(const NameBuffer&) = delete;

  char16_t* Text() const { return text_; }

 private:
  char16_t* text_;
};

}  // namespace

// A name that fills the buffer may have been cut short, so the buffer doubles until it fits.
uint32_t GetModuleFileNameString(WString& fileName) {
  for (uint32_t size = kFirstSize; size <= kLastSize; size *= 2) {
    NameBuffer buffer(size);
    if (buffer.Text() == nullptr) return 0;
    const uint32_t length = Platform::GetModuleFileNameW(Platform::GetKitModule(), buffer.Text(), size);
    if (length == 0) return 0;
    if (length < size) {
      try {
        fileName.assign(buffer.Text(), length);
      } catch (...) {
      }
      return 0;
    }
  }
  return 0;
}

}  // namespace Z::Debug
