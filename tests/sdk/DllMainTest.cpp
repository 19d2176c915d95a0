/*
 * Checks what happens when the library is loaded and unloaded: the making and destroying of its
 * heaps, its trace messages and their order, and its state after a failed attach. Tests that
 * detach or break the library run their body through EXPECT_ISOLATED; the body returns a text
 * naming the first problem, or an empty one on success. The library is attached when a body
 * starts, so tests of the attach step detach first. Trace records are captured by a KitTrace with
 * a chosen level and set of areas, which decides what messages can appear.
 */
#include "sdk/DllMain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cx/Wpp.h"
#include "platform/HeapFaults.h"
#include "platform/Threads.h"
#include "sdk/Exports.h"
#include "sdk/IObject.h"
#include "sdk/OutOfMemoryStatistics.h"
#include "sdk/STLAlloc.h"
#include "sdk/ZMem.h"
#include "tests/support/Isolated.h"
#include "tests/support/KitTrace.h"

namespace {

using Platform::TraceRecord;
using TestSupport::DataAs;
using TestSupport::DataText;
using TestSupport::KitTrace;
namespace ZMem = Z::ZMem;

// Leaves out the other areas, so the exact record counts below are not upset by their messages.
constexpr uint32_t kLibraryAndHeaps = Z::Wpp::kAreaLibrary | Z::Wpp::kAreaHeaps;

// Empty when every entry of the table is as DestroyHeaps leaves it.
std::string TableCleared() {
  for (uint64_t i = 0; i < ZMem::kHeapCount; ++i) {
    const ZMem::HeapRel& entry = ZMem::Heap(i);
    // The index is reset to a marker of its own, because 0 is the valid index of the first heap.
    if (entry.heap != nullptr || entry.index != ZMem::kNoIndex || entry.onOutOfMemory != nullptr ||
        entry.callbackContext != nullptr || entry.noLock != 0 || entry.allocFlags != 0) {
      return "entry " + std::to_string(i) + " not reset";
    }
  }
  return "";
}

// Empty when all twelve heaps exist and take blocks.
std::string TableReady() {
  if (!ZMem::IsAttached()) return "not attached";
  for (uint64_t i = 0; i < ZMem::kHeapCount; ++i) {
    ZMem::HeapRel& entry = ZMem::Heap(i);
    if (entry.index != i || entry.heap == nullptr || entry.onOutOfMemory != &ZMem::OnOutOfMemory) {
      return "entry " + std::to_string(i) + " not set";
    }
    // A handle alone does not prove a working heap, so each one must also give out a small block,
    // which is freed at once.
    void* block = ZMem::Allocate(entry, 8);
    if (block == nullptr) return "heap " + std::to_string(i) + " refuses blocks";
    ZMem::Free(entry, block);
  }
  return "";
}

// The start message: the control identifier, the build's identifier and the value 8.
std::string CheckStartMessage(const TraceRecord& record) {
  if (record.message != Z::Wpp::kStartMessage) return "not the start message";
  // The sizes must add up to 36: two identifiers of 16 bytes each and a 4-byte value. Sizes are
  // checked before the parts are read, so the reads below find what they expect.
  size_t total = 0;
  for (const auto& pair : record.data) total += pair.size();
  if (total != 36 || record.data.size() != 3) return "start message of " + std::to_string(total) + " bytes";
  if (DataAs<Platform::GUID>(record.data[0]) != Z::Wpp::kControlGuid) return "no control id";
  if (DataAs<Platform::GUID>(record.data[1]) != Z::Wpp::kBuildGuid) return "no build id";
  if (DataAs<uint32_t>(record.data[2]) != 8) return "no 8";
  return "";
}

TEST(LibraryAttach, FailsAndCleansUpWhenTheFifthHeapCannotBeMade) {
  auto body = []() -> std::string {
    // The library is detached before the trace starts, so the messages of this detach are not
    // among the records.
    Z::DllMain(nullptr, Z::kDllProcessDetach, nullptr);
    // Level 1: only the heap failure of the library's own messages passes.
    KitTrace trace(Z::Wpp::kLevelCritical, kLibraryAndHeaps);
    // Remembered so that the allocation refused below can be told apart from a real shortage,
    // which would raise this count.
    const uint64_t failures = ZMem::Statistics().failures.load();
    // Creations are counted from 0, so 4 is the fifth. Four heaps already exist by then and have
    // to be taken down again, which TableCleared confirms.
    Platform::HeapFaults::FailCreateAt(4);
    if (Z::ProcessAttach()) return "attach succeeded";
    if (Platform::HeapFaults::Injected() != 1) return "not the fifth creation that failed";
    if (ZMem::IsAttached()) return "library marked usable";
    if (std::string problem = TableCleared(); !problem.empty()) return problem;
    if (Z::Wpp::IsRegistered()) return "the failed load left the provider registered";
    if (ZMem::Allocate(ZMem::kStl, 8) != nullptr) return "allocation without heaps";
    if (ZMem::Statistics().failures.load() != failures) return "a missing heap counted as out of memory";

    const std::vector<TraceRecord> records = trace.Records();
    // Exactly three: the start message, the heap failure and the statistics sent while cleaning
    // up. An attach message would mean the load was reported as a success.
    if (records.size() != 3) return "messages: " + std::to_string(records.size());
    if (std::string problem = CheckStartMessage(records[0]); !problem.empty()) return problem;
    if (records[1].message != Z::TraceId::kHeapFailure || !records[1].data.empty()) {
      return "no heap failure message";
    }
    if (records[2].message != Z::Wpp::kStatisticsMessage) return "no statistics at the detach step";

    // Unloading later does not run the detach step a second time.
    Platform::TraceController::Clear();
    // The failed attach has already cleaned up after itself, so this call must stay silent.
    Z::ProcessDetach();
    if (!trace.Records().empty()) return "second detach";

    // With the fault gone, a new attach has to succeed, which shows that the failed one left no
    // state in the way.
    Platform::HeapFaults::Reset();
    if (!Z::ProcessAttach()) return "attach after the fault failed";
    return TableReady();
  };
  EXPECT_ISOLATED(body);
}

// A load whose attach failed cannot fail dlopen; the entry then serves nothing, not even a
// singleton it still remembers from before (its memory went with the heaps).
TEST(LibraryAttach, EntryServesNothingAfterAFailedAttach) {
  auto body = []() -> std::string {
    // Asked for while attached, so that the entry has an object to remember when the heaps go
    // away.
    if (Z_GetObject("Z.Profiler.Time") == nullptr) return "no object while attached";
    Z::ProcessDetach();
    // Index 0 fails the very first heap, so this attach gets none at all.
    Platform::HeapFaults::FailCreateAt(0);
    if (Z::ProcessAttach()) return "attach succeeded";
    if (Z_GetObject("Z.Profiler.Time") != nullptr) return "an object from an unusable library";
    return "";
  };
  EXPECT_ISOLATED(body);
}

TEST(LibraryAttach, SendsTheStartAndAttachMessagesInOrder) {
  auto body = []() -> std::string {
    Z::ProcessDetach();
    KitTrace trace(Z::Wpp::kLevelVerbose, kLibraryAndHeaps);
    const uint64_t sent = Z::Wpp::SentCount();
    if (Z::DllMain(nullptr, Z::kDllProcessAttach, nullptr) != 1) return "attach failed";
    const std::vector<TraceRecord> records = trace.Records();
    // At the verbose level a good attach sends just these two, the start message before the attach
    // message.
    if (records.size() != 2) return "messages: " + std::to_string(records.size());
    if (std::string problem = CheckStartMessage(records[0]); !problem.empty()) return problem;
    if (records[1].message != Z::TraceId::kAttach || !records[1].data.empty()) return "no attach message";
    // The start message is not counted; the attach message is.
    if (Z::Wpp::SentCount() != sent + 1) return "sent count " + std::to_string(Z::Wpp::SentCount() - sent);
    return TableReady();
  };
  EXPECT_ISOLATED(body);
}

TEST(LibraryDetach, ReportsLiveBlocksThenDestroysTheHeapsAndUnregisters) {
  auto body = []() -> std::string {
    // Three bytes are left allocated on purpose, so that the detach report has a known block with
    // known contents to dump.
    void* leaked = ZMem::Allocate(ZMem::kObjMgr, 3);
    if (leaked == nullptr) return "no block";
    std::memcpy(leaked, "xyz", 3);
    // The vector's storage comes from a library heap while the vector object itself comes from
    // plain new, so it can still be deleted once that heap is gone.
    auto* kept = new std::vector<int, ZMem::STLAlloc<int, ZMem::kStl>>(10, 7);
    KitTrace trace(Z::Wpp::kLevelVerbose, kLibraryAndHeaps);
    // The refused message is missing from the records, so the report start comes first, and the
    // failure count rises by exactly one.
    Platform::TraceController::Refuse(1);  // the detach message itself is refused
    const uint64_t failed = Z::Wpp::FailedCount();

    if (Z::DllMain(nullptr, Z::kDllProcessDetach, nullptr) != 1) return "detach failed";
    if (ZMem::IsAttached() || Z::Wpp::IsRegistered()) return "still attached";
    if (std::string problem = TableCleared(); !problem.empty()) return problem;

    const std::vector<TraceRecord> records = trace.Records();
    // A lower bound, since other live blocks may be reported too: the report start, a block, its
    // dump line and the statistics.
    if (records.size() < 4) return "messages: " + std::to_string(records.size());
    if (records.front().message != ZMem::TraceId::kReportStart) return "no report after the detach message";
    bool found = false;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
      // The loop stops one short of the end because a block record is judged together with the
      // dump line that follows it.
      if (records[i].message == ZMem::TraceId::kBlock &&
          DataAs<const void*>(records[i].data.at(0)) == leaked) {
        // Each byte takes three characters, so "xyz" fills 9 and 39 spaces pad the column to 48,
        // the width of 16 bytes. The same bytes follow as text.
        found = records[i + 1].message == ZMem::TraceId::kDumpLine &&
                DataText(records[i + 1].data.at(0)) == std::string("78 79 7A ") + std::string(39, ' ') + " | xyz";
      }
    }
    if (!found) return "the live block was not dumped";
    const TraceRecord& statistics = records.back();
    if (statistics.message != Z::Wpp::kStatisticsMessage || statistics.data.size() != 2) {
      return "no statistics message last";
    }
    // The message carries the sent and failed counts, and both must equal the counters read
    // afterwards. Nothing may therefore be counted once the statistics are out.
    if (DataAs<uint64_t>(statistics.data[0]) != Z::Wpp::SentCount() ||
        DataAs<uint64_t>(statistics.data[1]) != Z::Wpp::FailedCount() ||
        Z::Wpp::FailedCount() != failed + 1) {
      return "statistics do not match the counts";
    }

    // What outlives the heaps is released without touching them; new blocks are refused.
    ZMem::Free(ZMem::kObjMgr, leaked);
    delete kept;
    // A container cannot pass on a null pointer, so the refusal has to arrive as bad_alloc.
    try {
      std::vector<int, ZMem::STLAlloc<int, ZMem::kStl>> late(4);
      return "a container allocated after detach";
    } catch (const std::bad_alloc&) {
    }
    return "";
  };
  EXPECT_ISOLATED(body);
}

TEST(LibraryEntry, TracesThreadNotificationsWithTheThreadId) {
  KitTrace trace(Z::Wpp::kLevelVerbose, Z::Wpp::kAreaLibrary);
  EXPECT_EQ(Z::DllMain(nullptr, Z::kDllThreadAttach, nullptr), 1);
  EXPECT_EQ(Z::DllMain(nullptr, Z::kDllThreadDetach, nullptr), 1);
  // 7 is not one of the four notifications. It still returns 1 but sends nothing, which is why two
  // records are expected after three calls.
  EXPECT_EQ(Z::DllMain(nullptr, 7, nullptr), 1);
  const std::vector<TraceRecord> records = trace.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, Z::TraceId::kThreadAttach);
  EXPECT_EQ(records[1].message, Z::TraceId::kThreadDetach);
  for (const TraceRecord& record : records) {
    ASSERT_EQ(record.data.size(), 1u);
    // The value traced is the id of the calling thread, here the test's own.
    EXPECT_EQ(DataAs<uint32_t>(record.data[0]), Platform::GetCurrentThreadId());
  }
  EXPECT_TRUE(ZMem::IsAttached());
}

TEST(LibraryEntry, SendsNothingOutsideTheLibraryArea) {
  // The level lets everything through, so only the missing library area can hold the message back.
  KitTrace trace(Z::Wpp::kLevelVerbose, Z::Wpp::kAreaComponents | Z::Wpp::kAreaScopes);
  Z::DllMain(nullptr, Z::kDllThreadAttach, nullptr);
  EXPECT_TRUE(trace.Records().empty());
}

}  // namespace
