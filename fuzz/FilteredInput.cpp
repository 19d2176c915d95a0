// Stored rule images come back from the registry, where anything may have changed them. Any
// bytes read through a Snappy filtered stream must give a clean end or a status, never a fault,
// never a read past the data, and never more plain bytes than the records announce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cx/Copy.h"
#include "cx/FilteredInputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

uint64_t GetU32(const uint8_t* p) { return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24; }

// The reader trusts a record's lengths with an allocation of that size (up to 4 GiB), which the
// fuzzer's memory limit would report. Inputs announcing more than 1 MiB are skipped; shorter
// announcements still reach every path, cut records included. The plain bytes announced by
// the records are summed for the check below.
bool Acceptable(const uint8_t* data, size_t size, uint64_t& announced) {
  constexpr uint64_t kLimit = uint64_t{1} << 20;
  announced = 0;
  for (size_t at = 0; size - at >= 8;) {
    const uint64_t plain = GetU32(data + at);
    const uint64_t filtered = GetU32(data + at + 4);
    if (plain > kLimit || filtered > kLimit) return false;
    announced += plain;
    at += 8;
    if (size - at < filtered) break;
    at += static_cast<size_t>(filtered);
  }
  return true;
}

bool Known(uint32_t code) { return code == 0 || code == 4 || code == 12 || code == 16 || code == 23; }

// All of it at once through Copy.
void ThroughCopy(const uint8_t* data, size_t size, uint64_t announced) {
  CX::IO::MemInputStream next(data, size);
  CX::IO::FilteredInputStream in(std::make_unique<CX::Archive::SnappyInputFilter>(), &next);
  CX::String sink;
  CX::IO::MemOutputStream out(sink);
  const CX::Result r = CX::IO::Copy(in, out);
  Require(Known(r.code) && r.code != 4);
  Require(sink.size() <= announced);
  uint64_t position = 0;
  Require(in.GetPosition(position).code == 0 && position <= announced);
  // A failed read drops what that read handed out; a finished copy has written everything.
  Require(r.code == 0 ? position == sink.size() && in.IsEOF() : sink.size() <= position);
}

// In small reads of varying length, which cross record boundaries anywhere.
void InSteps(const uint8_t* data, size_t size, uint64_t announced) {
  CX::IO::MemInputStream next(data, size);
  CX::IO::FilteredInputStream in(std::make_unique<CX::Archive::SnappyInputFilter>(), &next);
  uint8_t buffer[300];
  uint64_t total = 0;
  for (uint64_t step = 1;; step = step * 7 % 293 + 1) {
    uint64_t read = 0;
    const CX::Result r = in.Read(buffer, step, read);
    Require(read <= step);
    total += read;
    Require(Known(r.code));
    if (r.code != 0) break;
  }
  Require(total <= announced);
  uint64_t read = 1;
  Require(in.Read(buffer, 1, read).code != 0 || read == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t announced = 0;
  if (!Acceptable(data, size, announced)) return 0;
  ThroughCopy(data, size, announced);
  InSteps(data, size, announced);
  return 0;
}
