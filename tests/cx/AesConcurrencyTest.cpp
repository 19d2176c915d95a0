/*
 * Runs the cipher filters and the IV generator on many threads at once and checks that no IV is
 * drawn twice. Each thread collects its IVs in its own vector; after RunTogether they are merged
 * into one set, whose size equals the number of draws only if all are distinct. The first test
 * goes through complete streams and recovers each IV from the stored header, the second calls the
 * generator directly for many more draws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cx/AES.h"
#include "cx/AES128InputFilter.h"
#include "cx/AES128Key.h"
#include "cx/AES128OutputFilter.h"
#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/IVGenerator.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"

namespace CX::Crypt {
namespace {

const uint8_t kKeyMaterial[4] = {9, 8, 7, 6};

// Output filters made on many threads at once, the first of them creating the generator: each
// gets an IV of its own (a shared or torn state would repeat one, and ThreadSanitizer would see
// the race), and every stream still deciphers on its own thread.
TEST(AesConcurrency, WritersOnManyThreadsDrawDistinctIVs) {
  constexpr int kThreads = 8;
  constexpr int kStreams = 200;
  uint32_t words[AES::kMaxWords];
  // Expanded once before the threads start; they only read the words, so sharing them needs no
  // lock.
  DeriveAES128Key(kKeyMaterial, words);
  // One vector for each thread, all made in advance: a thread appends only to ivs[t] and the outer
  // vector never changes size, so no lock is needed.
  std::vector<std::vector<std::string>> ivs(kThreads);
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int t) {
    const std::string plain = "stream of thread " + std::to_string(t);
    for (int i = 0; i < kStreams; ++i) {
      Util::DynMemPool pool;
      {
        IO::MemOutputStream sink(pool);
        IO::FilteredOutputStream out(std::make_unique<AES128OutputFilter>(kKeyMaterial), &sink);
        uint64_t written = 0;
        // Failures on the threads are collected in `checks` and reported together by the Summary
        // check after the run.
        checks.Check(out.Write(plain.data(), plain.size(), written).IsOk(), "write");
        checks.Check(out.Flush().IsOk(), "flush");
      }
      uint8_t iv[16];
      AES::DecryptBlock(words, 128, pool.GetData() + 8, iv);  // the header after the record lengths
      ivs[t].emplace_back(reinterpret_cast<char*>(iv), sizeof(iv));

      IO::MemInputStream next(pool.GetData(), pool.GetSize());
      IO::FilteredInputStream in(std::make_unique<AES128InputFilter>(kKeyMaterial), &next);
      CX::String restored;
      IO::MemOutputStream target(restored);
      checks.Check(IO::Copy(in, target).IsOk(), "deciphering read");
      checks.Check(std::string(restored.data(), restored.size()) == plain, "deciphered text is the plain text");
    }
  });
  EXPECT_EQ(checks.Summary(), "");
  std::set<std::string> distinct;
  for (const auto& drawn : ivs) distinct.insert(drawn.begin(), drawn.end());
  // 8 threads with 200 streams each make 1600 IVs; one repeated IV would leave the set smaller.
  EXPECT_EQ(distinct.size(), size_t{kThreads} * kStreams);
}

TEST(AesConcurrency, BareDrawsFromManyThreadsNeverRepeat) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 5000;
  std::vector<std::vector<std::string>> ivs(kThreads);
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kDraws; ++i) {
      uint8_t iv[IVGenerator::kIVSize];
      IVGenerator::Draw(iv);
      // Copied with an explicit size, since an IV may contain zero bytes.
      ivs[t].emplace_back(reinterpret_cast<char*>(iv), sizeof(iv));
    }
  });
  std::set<std::string> distinct;
  for (const auto& drawn : ivs) distinct.insert(drawn.begin(), drawn.end());
  // 8 * 5000 = 40000 draws, all distinct.
  EXPECT_EQ(distinct.size(), size_t{kThreads} * kDraws);
}

}  // namespace
}  // namespace CX::Crypt
