#include "values/ValueSlab.h"

#include <new>

#include "sdk/ZMem.h"

namespace Z {
namespace {

// Keeps a slab alive while its writer may still carve from it.
constexpr uint64_t kWriterBias = uint64_t{1} << 62;
constexpr uint64_t kSmallestSlab = 1024;
// A piece above this gets a slab of its own rather than ending the current one early.
constexpr uint64_t kOwnSlabPiece = ValueSlabWriter::kLargestSlab / 4;

uint64_t Clamp(uint64_t size) {
  if (size < kSmallestSlab) return kSmallestSlab;
  return size > ValueSlabWriter::kLargestSlab ? ValueSlabWriter::kLargestSlab : size;
}

}  // namespace

void ValueSlab::Drop(uint64_t pieces) {
  if (live_.fetch_sub(pieces, std::memory_order_acq_rel) != pieces) return;
  this->~ValueSlab();
  ZMem::Free(ZMem::kValue, this);
}

// A tree takes about twice its text; the first slab holds that for a short text.
ValueSlabWriter::ValueSlabWriter(uint64_t expectedBytes) : nextSize_(Clamp(expectedBytes * 2)) {}

ValueSlabWriter::~ValueSlabWriter() { Retire(); }

void ValueSlabWriter::Retire() {
  if (slab_ == nullptr) return;
  ValueSlab* slab = slab_;
  slab_ = nullptr;
  next_ = end_ = nullptr;
  slab->Drop(kWriterBias - pieces_);
}

void* ValueSlabWriter::TakeFromNewSlab(uint64_t bytes, uint32_t& units) {
  constexpr uint64_t kHead = sizeof(ValueSlab);
  units = kHead / ValueSlab::kUnit;
  if (bytes > kOwnSlabPiece) {
    if (bytes > UINT64_MAX - kHead) return nullptr;
    void* block = ZMem::Allocate(ZMem::kValue, kHead + bytes);
    if (block == nullptr) return nullptr;
    auto* slab = ::new (block) ValueSlab();
    slab->live_.store(1, std::memory_order_relaxed);
    slab->size_ = kHead + bytes;
    return reinterpret_cast<char*>(slab) + kHead;
  }
  const uint64_t size = nextSize_ < kHead + bytes ? Clamp(kHead + bytes) : nextSize_;
  void* block = ZMem::Allocate(ZMem::kValue, size);
  if (block == nullptr) return nullptr;
  Retire();
  slab_ = ::new (block) ValueSlab();
  slab_->live_.store(kWriterBias, std::memory_order_relaxed);
  slab_->size_ = size;
  next_ = reinterpret_cast<char*>(slab_) + kHead + bytes;
  end_ = reinterpret_cast<char*>(slab_) + size;
  pieces_ = 1;
  nextSize_ = Clamp(size * 2);
  return reinterpret_cast<char*>(slab_) + kHead;
}

}  // namespace Z
