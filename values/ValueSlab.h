#pragma once
#include <atomic>
#include <cstdint>

namespace Z {

// A block of the VALUE heap from which one JSON read carves its nodes, texts, names and
// lists. Every piece counts once; the slab goes back to the heap with its last piece, so a
// node that outlives its document keeps only its own slabs. A piece finds its slab from the
// distance it keeps, in units of 8 bytes.
class ValueSlab {
 public:
  static constexpr uint64_t kUnit = 8;

  static ValueSlab* Of(const void* piece, uint64_t units) {
    return reinterpret_cast<ValueSlab*>(reinterpret_cast<uintptr_t>(piece) - units * kUnit);
  }
  // `pieces` pieces have ended; the last one frees the slab.
  void Drop(uint64_t pieces);

 private:
  friend class ValueSlabWriter;

  // The pieces that live, plus a large bias while the writer may still add pieces.
  std::atomic<uint64_t> live_;
  uint64_t size_;
};
static_assert(sizeof(ValueSlab) % ValueSlab::kUnit == 0, "pieces start on a unit");

// Carves the pieces of one read from a run of slabs that grow from a size suited to the text
// up to a quarter megabyte; a piece too big for that has a slab of its own. Pieces are 8-byte
// aligned and never freed one by one.
class ValueSlabWriter {
 public:
  // The largest distance a piece may keep: a node keeps 16 bits of units.
  static constexpr uint64_t kLargestSlab = 256 * 1024;

  // `expectedBytes`, the length of the text when it is known, sizes the first slab.
  explicit ValueSlabWriter(uint64_t expectedBytes);
  // Hands the last slab over to its pieces.
  ~ValueSlabWriter();
  ValueSlabWriter(const ValueSlabWriter&) = delete;
  ValueSlabWriter& operator=(const ValueSlabWriter&) = delete;

  // Room for `bytes` and its distance from its slab, or null without memory.
  void* Take(uint64_t bytes, uint32_t& units) {
    const uint64_t rounded = (bytes + ValueSlab::kUnit - 1) & ~(ValueSlab::kUnit - 1);
    if (rounded <= static_cast<uint64_t>(end_ - next_)) [[likely]] {
      char* piece = next_;
      next_ += rounded;
      ++pieces_;
      units = static_cast<uint32_t>((piece - reinterpret_cast<char*>(slab_)) / ValueSlab::kUnit);
      return piece;
    }
    return TakeFromNewSlab(rounded, units);
  }

 private:
  void* TakeFromNewSlab(uint64_t bytes, uint32_t& units);
  // Gives up writing to the current slab: from now on its pieces alone keep it.
  void Retire();

  ValueSlab* slab_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  uint64_t pieces_ = 0;
  uint64_t nextSize_;
};

}  // namespace Z
