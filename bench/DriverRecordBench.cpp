// A typical process-start record checked and read field by field through the operation view,
// beside a plain bounds-checked read of the same bytes into a struct (one pass that checks each
// offset, count and terminator as it copies, then reads the struct). Both read the same fields:
// the fixed part, the verdict items, every typed value by its type, the names.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "hub/DriverRecord.h"
#include "hub/Operation.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Z::QB::IOperation;

// Built on first use and then kept, so the benchmarks share the same bytes and the pointers taken
// into them stay valid.
const TestSupport::BuiltRecord& StartRecord() {
  static const TestSupport::BuiltRecord record = TestSupport::RecordBuilder::ProcessStart()
                                                     .Condition({.name = "process-start-filter", .actions = 1})
                                                     .SyncNotification("Z.Tester#start")
                                                     .Build();
  return record;
}

// What a reader of the view does: handlers get an IOperation*, so every call goes through it.
[[gnu::noinline]] uint64_t ReadThroughView(IOperation* op) {
  // Every field read goes into one sum that the caller hands to DoNotOptimize, so the reads cannot
  // be dropped. Pointers count by address only; the text and buffers behind them are not read.
  uint64_t h = op->GetOperationType() + op->GetTriggerEventOrLog() + op->GetOperationClassId() + op->GetOperationId() +
               op->GetProcessId() + op->GetThreadId() + op->GetActions() + op->GetTimestamp();
  h += reinterpret_cast<uintptr_t>(op->GetProcessPath());
  Z::QB::OperationVerdict v;
  for (uint32_t i = 0; i < op->GetVerdictCount(); ++i) {
    op->GetVerdict(i, &v);
    h += v.ActionID + v.VerdictResult + v.ConditionID;
  }
  const uint32_t values = op->GetValueCount();
  for (uint32_t i = 0; i < values; ++i) {
    switch (op->ValueType(i)) {
      case Z::QB::kValueUInt8: h += op->GetValueUInt8(i); break;
      case Z::QB::kValueUInt32: h += op->GetValueUInt32(i); break;
      case Z::QB::kValueInt64: h += static_cast<uint64_t>(op->GetValueInt64(i)); break;
      case Z::QB::kValueWString:
        h += reinterpret_cast<uintptr_t>(op->GetValueWString(i)) + op->GetValueWStringLength(i);
        break;
      case Z::QB::kValueBuffer:
        h += reinterpret_cast<uintptr_t>(op->GetValueBuffer(i)) + op->GetValueBufferSize(i);
        break;
      default: h += 1; break;
    }
  }
  for (uint32_t i = 0; i < op->GetFilterCount(); ++i) h += reinterpret_cast<uintptr_t>(op->GetFilterName(i));
  // One index runs over the synchronous and asynchronous notifications together.
  const uint32_t names = op->GetSyncNotificationCount() + op->GetAsyncNotificationCount();
  for (uint32_t i = 0; i < names; ++i) h += reinterpret_cast<uintptr_t>(op->GetNotificationName(i));
  return h;
}

void BM_CheckAndReadThroughView(benchmark::State& state) {
  const TestSupport::BuiltRecord& r = StartRecord();
  for (auto _ : state) {
    uint64_t size = 0;
    if (!Z::QB::CheckDriverRecord(r.bytes.data(), r.Size(), &size)) state.SkipWithError("refused");
    // The view gets the size that the check stored, not the number of bytes received.
    Z::QB::Operation op(r.Record(), size);
    benchmark::DoNotOptimize(ReadThroughView(&op));
  }
}
BENCHMARK(BM_CheckAndReadThroughView);

// The baseline: the same record read into a struct, checking as it goes.
struct PlainValue {
  // For a scalar, bits holds the value itself. For a type with an element width, its low 32 bits
  // are an offset from the value's own item, and data and count describe the array found there.
  uint8_t type;
  uint64_t bits;
  const uint8_t* data;
  uint32_t count;
};
// The pointers lead into the record's bytes, so the record must outlive this struct. ReadPlain
// refuses more than 16 verdicts or 64 values, but merely stops storing names after 16.
struct PlainRecord {
  uint32_t operationType, trigger, pid, tid;
  uint64_t classId, operationId, actions;
  const uint8_t* path;
  uint32_t pathLength;
  uint32_t verdictCount, valueCount, conditionCount, syncCount, asyncCount;
  struct {
    uint64_t action;
    uint32_t result;
    uint64_t condition;
  } verdicts[16];
  PlainValue values[64];
  const char* names[16];
};

template <typename T>
T Load(const uint8_t* p) {
  // Copying the bytes avoids a misaligned or wrongly typed read, as p may point anywhere in the
  // record.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A counted array at `offset` from `holder`, inside n bytes of `base`.
bool PlainArray(const uint8_t* base, uint64_t n, uint64_t holder, uint32_t offset, uint64_t width, bool text,
                uint32_t& count, const uint8_t*& elements) {
  count = 0;
  elements = nullptr;
  // Offset 0 means that there is no array, which is valid: the count stays 0 and the elements stay
  // null.
  if (offset == 0) return true;
  // Subtracting from n keeps a large offset from wrapping round, provided holder is not above n.
  // With n = 200, holder = 0 and offset = 196, only 4 bytes remain for the 8 byte array header, so
  // it is refused.
  if (offset > n - holder || n - holder - offset < 8) return false;
  const uint64_t at = holder + offset;
  count = Load<uint32_t>(base + at);
  // The product is taken in 64 bits so that a huge count cannot wrap to a small size. Text needs
  // one more element for its terminator: 5 characters of width 2 take 12 bytes.
  const uint64_t bytes = uint64_t{count} * width + (text ? width : 0);
  if (count != 0 && bytes > n - at - 8) return false;
  if (count != 0 && text && base[at + 8 + uint64_t{count} * width] != 0) return false;
  elements = base + at + 8;
  return true;
}

[[gnu::noinline]] bool ReadPlain(const uint8_t* b, uint64_t received, PlainRecord& out) {
  // The fixed part must be there before the size at byte 8 can be read.
  if (received < 168) return false;
  const uint32_t n = Load<uint32_t>(b + 8);
  // The record's stated size may be smaller than what was received, but not larger; from here on n
  // is the bound for every array.
  if (n < 168 || n > received || !Z::Nano::ProtoHeader::Matches(b + 32)) return false;
  out.operationType = Load<uint32_t>(b + 48);
  out.trigger = Load<uint32_t>(b + 52);
  out.classId = Load<uint64_t>(b + 56);
  out.operationId = Load<uint64_t>(b + 64);
  out.pid = Load<uint32_t>(b + 72);
  out.tid = Load<uint32_t>(b + 76);
  out.actions = Load<uint64_t>(b + 96);
  uint32_t count;
  const uint8_t* items;
  // This array is only checked for its bounds; its count and elements are overwritten by later
  // calls.
  if (!PlainArray(b, n, 0, Load<uint32_t>(b + 104), 1, false, count, items)) return false;
  if (!PlainArray(b, n, 0, Load<uint32_t>(b + 140), 2, true, out.pathLength, out.path)) return false;
  // PlainArray has to run first because it sets the count. The limit of 16 keeps the loop below
  // inside the verdicts array.
  if (!PlainArray(b, n, 0, Load<uint32_t>(b + 144), 48, false, out.verdictCount, items) || out.verdictCount > 16)
    return false;
  for (uint32_t i = 0; i < out.verdictCount; ++i) {
    out.verdicts[i] = {Load<uint64_t>(items + 48 * i + 16), Load<uint32_t>(items + 48 * i + 24),
                       Load<uint64_t>(items + 48 * i + 40)};
  }
  if (!PlainArray(b, n, 0, Load<uint32_t>(b + 148), 48, false, count, items)) return false;
  if (!PlainArray(b, n, 0, Load<uint32_t>(b + 152), 16, false, out.valueCount, items) || out.valueCount > 64)
    return false;
  for (uint32_t i = 0; i < out.valueCount; ++i) {
    const uint8_t* item = items + 16 * i;
    PlainValue& v = out.values[i];
    v.type = item[0];
    if (v.type > 28) return false;
    v.bits = Load<uint64_t>(item + 8);
    v.data = nullptr;
    v.count = 0;
    // Width 0 marks a value held in the item itself. Otherwise the offset counts from the item: an
    // item at byte 400 with offset 64 has its array header at 464 and its elements at 472.
    const uint32_t width = Z::QB::RecordValueElementWidth(v.type);
    if (width != 0 && !PlainArray(b, n, static_cast<uint64_t>(item - b), static_cast<uint32_t>(v.bits), width,
                                  v.type == 14 || v.type == 15, v.count, v.data)) {
      return false;
    }
  }
  uint32_t names = 0;
  // The three lists run in step by index. Offset 164 is paired with the synchronous count and 160
  // with the asynchronous one, so names are stored as conditions, synchronous, then asynchronous.
  const uint32_t fields[3] = {Load<uint32_t>(b + 156), Load<uint32_t>(b + 164), Load<uint32_t>(b + 160)};
  const uint64_t sizes[3] = {56, 20, 20};
  uint32_t* counts[3] = {&out.conditionCount, &out.syncCount, &out.asyncCount};
  for (int f = 0; f < 3; ++f) {
    if (!PlainArray(b, n, 0, fields[f], sizes[f], false, *counts[f], items)) return false;
    for (uint32_t i = 0; i < *counts[f]; ++i) {
      const uint8_t* item = items + sizes[f] * i;
      uint32_t length;
      const uint8_t* text;
      if (!PlainArray(b, n, static_cast<uint64_t>(item - b), Load<uint32_t>(item + 16), 1, true, length, text))
        return false;
      // PlainArray does not look for a terminator when the count is 0, so an empty name becomes a
      // literal instead of a pointer into the record. Names past the sixteenth are still checked,
      // but not stored.
      if (names < 16) out.names[names++] = length != 0 ? reinterpret_cast<const char*>(text) : "";
    }
  }
  return true;
}

[[gnu::noinline]] uint64_t ReadStruct(const PlainRecord& r) {
  uint64_t h = r.operationType + r.trigger + r.classId + r.operationId + r.pid + r.tid + r.actions;
  h += reinterpret_cast<uintptr_t>(r.path);
  for (uint32_t i = 0; i < r.verdictCount; ++i) h += r.verdicts[i].action + r.verdicts[i].result + r.verdicts[i].condition;
  for (uint32_t i = 0; i < r.valueCount; ++i) {
    const PlainValue& v = r.values[i];
    switch (v.type) {
      // The casts keep only the bytes that belong to the type, so whatever fills the rest of the 8
      // byte slot stays out of the sum.
      case Z::QB::kTypeUInt8: h += static_cast<uint8_t>(v.bits); break;
      case Z::QB::kTypeUInt32: h += static_cast<uint32_t>(v.bits); break;
      case Z::QB::kTypeInt64: h += v.bits; break;
      case Z::QB::kTypeWString:
      case Z::QB::kTypeUInt8Array: h += reinterpret_cast<uintptr_t>(v.data) + v.count; break;
      default: h += 1; break;
    }
  }
  const uint32_t names = r.conditionCount + r.syncCount + r.asyncCount;
  // The counts may add up to more than 16, while only the first 16 names were stored, hence the
  // second limit.
  for (uint32_t i = 0; i < names && i < 16; ++i) h += reinterpret_cast<uintptr_t>(r.names[i]);
  return h;
}

void BM_PlainBoundsCheckedStructRead(benchmark::State& state) {
  const TestSupport::BuiltRecord& r = StartRecord();
  // One struct serves all passes without being cleared; entries beyond the current counts are not
  // meaningful.
  PlainRecord plain;
  for (auto _ : state) {
    if (!ReadPlain(r.bytes.data(), r.Size(), plain)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ReadStruct(plain));
  }
}
BENCHMARK(BM_PlainBoundsCheckedStructRead);

// The parts of the kit's side on their own.
void BM_CheckOnly(benchmark::State& state) {
  const TestSupport::BuiltRecord& r = StartRecord();
  for (auto _ : state) {
    uint64_t size = 0;
    benchmark::DoNotOptimize(Z::QB::CheckDriverRecord(r.bytes.data(), r.Size(), &size));
  }
}
BENCHMARK(BM_CheckOnly);

void BM_ViewTimeStamp(benchmark::State& state) {
  // This needs no record, so it shows the cost of taking a time stamp alone.
  for (auto _ : state) benchmark::DoNotOptimize(Z::QB::Operation::Now());
}
BENCHMARK(BM_ViewTimeStamp);

}  // namespace

BENCHMARK_MAIN();
