/*
 * Checks the AES-128 output and input filters as byte streams over memory, alone and beneath the
 * Snappy filters. Encipher and SaveImage push plain bytes down through writers into a pool;
 * Decipher and LoadImage pull the stored bytes back up through readers. The stored form is a run
 * of records, each an 8-byte head with the plain and filtered lengths and then a body of whole
 * 16-byte blocks; the first body opens with the enciphered IV. ExpectedStream builds the same
 * bytes with OpenSSL as an independent reference. Later tests call the filters directly, alter or
 * cut the stored bytes, and make allocations fail.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cx/AES.h"
#include "cx/AES128InputFilter.h"
#include "cx/AES128Key.h"
#include "cx/AES128OutputFilter.h"
#include "cx/BLAKE2Hash.h"
#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"
#include "cx/SnappyOutputFilter.h"
#include "tests/support/ProcessHeapFaults.h"
#include "tests/support/StreamFakes.h"

namespace CX::Crypt {
namespace {

using TestSupport::ChunkRecord;
using TestSupport::MakeRecord;
using TestSupport::ParseRecords;
using TestSupport::SampleBytes;

// Not the AES key itself: the 16-byte key is derived from these four bytes, as ExpectedStream
// shows.
const uint8_t kKeyMaterial[4] = {0x5A, 0xC3, 0x01, 0x7E};
// Differs from kKeyMaterial in the lowest bit of the last byte only, so a single bit of key
// material must be enough to change the result.
const uint8_t kOtherKeyMaterial[4] = {0x5A, 0xC3, 0x01, 0x7F};
// A fixed IV makes the stored bytes the same on each run, which the comparisons with literals and
// with ExpectedStream need.
const uint8_t kIV[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 8 to 15 instead
  // of a negative one: 0xB1 gives digits[11] and digits[1], "b1".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Repeatable for a given size and seed, since the generator is seeded explicitly; each byte is the
// low eight bits of one draw.
std::string RandomBytes(size_t size, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The output filter, with the generator's IV or a fixed one.
std::unique_ptr<AES128OutputFilter> Writer(const uint8_t* iv = nullptr, const uint8_t* key = kKeyMaterial) {
  return iv == nullptr ? std::make_unique<AES128OutputFilter>(key) : std::make_unique<AES128OutputFilter>(key, iv);
}

// Writes `plain` through an AES filtered stream into a pool; the stored bytes.
std::string Encipher(const std::string& plain, const uint8_t* iv = nullptr) {
  // The pool is declared outside the inner block so that it outlives the streams writing into it;
  // its bytes are read only after both streams are gone.
  Util::DynMemPool pool;
  {
    IO::MemOutputStream sink(pool);
    IO::FilteredOutputStream out(Writer(iv), &sink);
    uint64_t written = 0;
    EXPECT_EQ(out.Write(plain.data(), plain.size(), written).code, 0u);
    EXPECT_EQ(written, plain.size());
    // Flushing stores a last chunk that is shorter than 65536 bytes as a record of its own.
    EXPECT_EQ(out.Flush().code, 0u);
  }
  return std::string(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize());
}

// Reads stored bytes back from an exact-size copy (a read past it is caught); the copy's result.
Result Decipher(const std::string& stored, std::string& plain, const uint8_t* key = kKeyMaterial) {
  const std::vector<char> exact(stored.begin(), stored.end());
  IO::MemInputStream next(exact.data(), exact.size());
  // The stream owns the filter but only points to `next`, so `next` has to be declared first and
  // be destroyed last.
  IO::FilteredInputStream in(std::make_unique<AES128InputFilter>(key), &next);
  CX::String sink;
  IO::MemOutputStream out(sink);
  const Result r = IO::Copy(in, out);
  // Assigned whatever the result is, so after an error `plain` holds what was restored before it.
  plain.assign(sink.data(), sink.size());
  return r;
}

// The hub's chain: Snappy records inside AES records inside a pool.
std::string SaveImage(const std::string& image, const uint8_t* iv = nullptr) {
  Util::DynMemPool pool;
  {
    IO::MemOutputStream sink(pool);
    IO::FilteredOutputStream cipher(Writer(iv), &sink);
    // The writers are stacked by pointer: data written to `compress` comes out as Snappy records,
    // goes into `cipher` as its plain bytes and reaches the pool as AES records.
    IO::FilteredOutputStream compress(std::make_unique<Archive::SnappyOutputFilter>(), &cipher);
    uint64_t written = 0;
    EXPECT_EQ(compress.Write(image.data(), image.size(), written).code, 0u);
    // The upper stream is flushed first because its flush writes its last record into `cipher`. In
    // the opposite order those bytes could stay behind in the cipher stream and be missing from
    // the pool.
    EXPECT_EQ(compress.Flush().code, 0u);
    EXPECT_EQ(cipher.Flush().code, 0u);
  }
  return std::string(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize());
}

// The mirror of SaveImage: Copy pulls from the Snappy reader, which pulls deciphered bytes from
// the AES reader, which reads the stored records. An error in either layer comes out as the result
// of the copy.
Result LoadImage(const std::string& stored, std::string& image) {
  const std::vector<char> exact(stored.begin(), stored.end());
  IO::MemInputStream bottom(exact.data(), exact.size());
  IO::FilteredInputStream cipher(std::make_unique<AES128InputFilter>(kKeyMaterial), &bottom);
  IO::FilteredInputStream compress(std::make_unique<Archive::SnappyInputFilter>(), &cipher);
  Util::DynMemPool restored;
  IO::MemOutputStream out(restored);
  const Result r = IO::Copy(compress, out);
  image.assign(reinterpret_cast<const char*>(restored.GetData()), restored.GetSize());
  return r;
}

// The stored form built from the description with OpenSSL's AES as the block cipher: E(IV)
// first, then E(P XOR previous plain block), padded blocks, the chain running across records.
std::string ExpectedStream(const std::string& plain, const uint8_t* iv) {
  Hash::BLAKE2bState state;
  uint8_t key[16];
  Hash::BLAKE2bInit(state, 16, nullptr, 0);
  // The cipher key is the 16-byte BLAKE2b digest of the four bytes of key material.
  Hash::BLAKE2bUpdate(state, kKeyMaterial, 4);
  Hash::BLAKE2bFinal(state, key, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  // Each update passes exactly one whole block and no final call follows, so OpenSSL must not add
  // padding of its own.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto encipher = [&](const uint8_t* block) {
    // Twice the block size, because EVP_EncryptUpdate may in general write up to a block more than
    // it is given.
    uint8_t out[32];
    int length = 0;
    EVP_EncryptUpdate(ctx, out, &length, block, 16);
    return std::string(reinterpret_cast<char*>(out), 16);
  };
  std::string stored;
  uint8_t previous[16];
  std::memcpy(previous, iv, 16);
  // One pass for each record of at most 65536 plain bytes; 3 * 65536 + 17 bytes take four passes,
  // the last with n = 17. An empty plain text takes none and gives an empty stream.
  for (size_t at = 0; at < plain.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, plain.size() - at);
    std::string body = at == 0 ? encipher(iv) : "";
    for (size_t b = 0; b < n; b += 16) {
      // Zeroed for each block, so a short last block is padded with zeros: with n = 17 the second
      // block holds one data byte and 15 zeros.
      uint8_t block[16] = {};
      std::memcpy(block, plain.data() + at + b, std::min<size_t>(16, n - b));
      uint8_t mixed[16];
      for (int i = 0; i < 16; ++i) mixed[i] = block[i] ^ previous[i];
      body += encipher(mixed);
      // Keeps the padded plain block, not the mixed or enciphered one. `previous` lives outside
      // the record loop, which is what carries the chain into the next record.
      std::memcpy(previous, block, 16);
    }
    // The head states the length without padding, so the reader can drop the zeros: 43 plain bytes
    // give a body of 16 + 48 = 64.
    stored += MakeRecord(static_cast<uint32_t>(n), static_cast<uint32_t>(body.size()), body);
  }
  EVP_CIPHER_CTX_free(ctx);
  return stored;
}

TEST(AES128Filters, StoredFormIsPinned) {
  const std::string plain = "The quick brown fox jumps over the lazy dog";
  // Both lengths are stored with the lowest byte first, so 43 appears as 2b000000 and 64 as
  // 40000000.
  const std::string stored = Encipher(plain, kIV);
  // Lengths 43 and 64, then E(IV) and three chained blocks.
  EXPECT_EQ(Hex(stored),
            "2b00000040000000"
            "b12135292dbef7824fc7bf4e5e30a8db"
            "ddd48b9607379de4190f4cda9d976b39"
            "6ec2357d5b916a5adbde287be809b21a"
            "ac82286cd728dbeec8715a1ff5f5f7d9");
  // Ties ExpectedStream to the same literal, so the longer streams below can be compared with it
  // instead of with more literals.
  EXPECT_EQ(Hex(stored), Hex(ExpectedStream(plain, kIV)));
  std::string restored;
  ASSERT_EQ(Decipher(stored, restored).code, 0u);
  EXPECT_EQ(restored, plain);
}

TEST(AES128Filters, ChainRunsOnAcrossRecordsAndOnlyTheFirstHasAHeader) {
  const std::string plain = RandomBytes(3 * 65536 + 17);
  const std::string stored = Encipher(plain, kIV);
  EXPECT_TRUE(stored == ExpectedStream(plain, kIV));
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(stored, records));
  ASSERT_EQ(records.size(), 4u);
  // 65536 bytes of data and the 16 bytes of the enciphered IV; the next two full records lack
  // those 16.
  EXPECT_EQ(records[0].filtered, 65552u);
  EXPECT_EQ(records[1].filtered, 65536u);
  EXPECT_EQ(records[2].filtered, 65536u);
  EXPECT_EQ(records[3].plain, 17u);
  // 17 bytes need two blocks, and a later record adds no header to them.
  EXPECT_EQ(records[3].filtered, 32u);
}

// The sizes lie on and around the edges of a block (16) and of a chunk (65536), where padding and
// the number of records change.
TEST(AES128Filters, RoundTripsOfEverySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{65535}, size_t{65536},
                      size_t{65537}, size_t{5 * 65536 + 123}}) {
    const std::string plain = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string stored = Encipher(plain);
    std::vector<ChunkRecord> records;
    ASSERT_TRUE(ParseRecords(stored, records));
    // An empty stream has no records at all, so no header either.
    ASSERT_EQ(records.size(), (size + 65535) / 65536) << size;
    // Rounds up to whole blocks: a record of 17 plain bytes has 32 filtered ones, or 48 if it is
    // the first.
    for (size_t i = 0; i < records.size(); ++i) {
      const uint32_t padded = (records[i].plain + 15) / 16 * 16;
      EXPECT_EQ(records[i].filtered, padded + (i == 0 ? 16u : 0u)) << size << " record " << i;
    }
    std::string restored;
    ASSERT_EQ(Decipher(stored, restored).code, 0u) << size;
    EXPECT_TRUE(restored == plain) << size;
  }
}

TEST(AES128Filters, SnappyOverAESRoundTripsAsTheRuleImagesUseIt) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{65536},
                      size_t{200000}}) {
    // Random bytes leave Snappy almost nothing to shorten, so the chain is also tried with data
    // that does not shrink.
    for (const std::string& image : {SampleBytes(size, 5), RandomBytes(size, 3)}) {
      const std::string stored = SaveImage(image);
      std::vector<ChunkRecord> records;
      ASSERT_TRUE(ParseRecords(stored, records));
      // The records parsed here are the outer AES ones; only an empty image leaves the pool
      // without a record.
      ASSERT_EQ(records.empty(), size == 0) << size;
      std::string restored;
      ASSERT_EQ(LoadImage(stored, restored).code, 0u) << size;
      EXPECT_TRUE(restored == image) << size;
    }
  }
}

TEST(AES128Filters, HeaderAloneOnAnEmptyFirstCallAndNothingLater) {
  AES128OutputFilter filter(kKeyMaterial, kIV);
  EXPECT_EQ(filter.GetBlockSize(), 16u);
  const uint8_t* out = nullptr;
  // Preset to a value the filter would not return, so the check below proves that the call set it.
  uint64_t length = 99;
  ASSERT_EQ(filter.Filter(nullptr, 0, out, length).code, 0u);
  // Called directly, the filter emits its header even without data, unlike an empty stream, which
  // stores nothing.
  ASSERT_EQ(length, 16u);
  uint32_t words[AES::kMaxWords];
  DeriveAES128Key(kKeyMaterial, words);
  uint8_t iv[16];
  // The header is a single enciphered block, so deciphering that block alone gives back the IV.
  AES::DecryptBlock(words, 128, out, iv);
  EXPECT_EQ(std::memcmp(iv, kIV, 16), 0);
  length = 99;
  ASSERT_EQ(filter.Filter(nullptr, 0, out, length).code, 0u);
  EXPECT_EQ(length, 0u);
  // Data after the empty calls carries no second header.
  const std::string block(16, 'x');
  ASSERT_EQ(filter.Filter(reinterpret_cast<const uint8_t*>(block.data()), 16, out, length).code, 0u);
  EXPECT_EQ(length, 16u);
}

TEST(AES128Filters, FullChunksGiveTheirLengthsPlusTheHeaderOnce) {
  const std::string chunk = RandomBytes(65536);
  AES128OutputFilter filter(kKeyMaterial);
  const uint8_t* out = nullptr;
  uint64_t length = 0;
  // The same filter object takes both chunks and remembers that its header is out: 65536 + 16
  // bytes the first time, 65536 the second.
  ASSERT_EQ(filter.Filter(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), out, length).code, 0u);
  EXPECT_EQ(length, 65552u);
  ASSERT_EQ(filter.Filter(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), out, length).code, 0u);
  EXPECT_EQ(length, 65536u);
}

TEST(AES128Filters, EqualPlainBlocksChainOnPlainNotCipher) {
  std::string plain(16, 'A');
  plain += std::string(48, 'X');
  const std::string stored = Encipher(plain, kIV);
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(stored, records));
  ASSERT_EQ(records.size(), 1u);
  const std::string& body = records[0].bytes;
  ASSERT_EQ(body.size(), 80u);
  // The body holds E(IV) at 0, the 'A' block at 16 and the three 'X' blocks from 32. The first 'X'
  // block is mixed with the 'A' block, the other two with an equal 'X' block, which leaves zeros.
  const std::string c1 = body.substr(32, 16), c2 = body.substr(48, 16), c3 = body.substr(64, 16);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(c2, c3);  // both E(all zeros); CBC would give two different blocks
  uint32_t words[AES::kMaxWords];
  DeriveAES128Key(kKeyMaterial, words);
  const uint8_t zeros[16] = {};
  uint8_t e0[16];
  AES::EncryptBlock(words, 128, zeros, e0);
  EXPECT_EQ(c2, std::string(reinterpret_cast<char*>(e0), 16));
}

TEST(AES128Filters, EveryWriterGetsItsOwnIV) {
  const std::string plain = SampleBytes(1000);
  const std::string first = Encipher(plain);
  const std::string second = Encipher(plain);
  ASSERT_EQ(first.size(), second.size());
  // Skips the 8-byte head to compare the enciphered IVs; the data from byte 24 differs too, since
  // its first block is mixed with the IV.
  EXPECT_NE(first.substr(8, 16), second.substr(8, 16));
  EXPECT_NE(first.substr(24), second.substr(24));
  for (const std::string& stored : {first, second}) {
    std::string restored;
    // Decipher is given no IV: the reader takes it from the header of the first record.
    ASSERT_EQ(Decipher(stored, restored).code, 0u);
    EXPECT_TRUE(restored == plain);
  }
}

TEST(AES128Filters, OtherKeyMaterialGivesGarbageWithoutAnError) {
  const std::string plain = SampleBytes(5000);
  std::string restored;
  // The lengths in the record head are not enciphered, so the reader still finds valid records and
  // the right size; only the bytes come out different.
  ASSERT_EQ(Decipher(Encipher(plain), restored, kOtherKeyMaterial).code, 0u);
  ASSERT_EQ(restored.size(), plain.size());
  EXPECT_NE(restored, plain);
}

// Records the reader refuses, built by hand over an exact-size buffer.
TEST(AES128Filters, MalformedRecordsAreRefused) {
  const std::string good = Encipher(std::string(20, 'g'), kIV);  // one record: 20, 48
  const std::string firstBody = good.substr(8);
  struct Row {
    const char* what;
    std::string stored;
    uint32_t code;
  };
  // Code 16 stands for a body that is not whole blocks, 23 for one that cannot hold the stated
  // plain length. In a first record the header counts against the body: 48 filtered bytes leave 32
  // for data, too few for 40. In a later record 16 bytes are too few for 17.
  const std::vector<Row> rows = {
      {"17 filtered bytes", MakeRecord(1, 17, std::string(17, 'x')), 16},
      {"first record without a header", MakeRecord(5, 0, ""), 23},
      {"first record of the header only", MakeRecord(1, 16, firstBody.substr(0, 16)), 23},
      {"plain length beyond the data", MakeRecord(40, 48, firstBody), 23},
      {"a later record too short", good + MakeRecord(17, 16, std::string(16, 'y')), 23},
      {"a later record not in blocks", good + MakeRecord(1, 15, std::string(15, 'y')), 16},
  };
  for (const Row& row : rows) {
    std::string restored;
    const Result r = Decipher(row.stored, restored);
    EXPECT_EQ(r.code, row.code) << row.what;
    EXPECT_STREQ(r.message, "") << row.what;
  }
  // A later record without data restores nothing and is no error.
  std::string restored;
  ASSERT_EQ(Decipher(good + MakeRecord(0, 0, ""), restored).code, 0u);
  EXPECT_EQ(restored, std::string(20, 'g'));
}

TEST(AES128Filters, DirectInputFilterChecksBeforeReading) {
  AES128InputFilter filter(kKeyMaterial);
  const uint8_t* out = nullptr;
  uint64_t length = 5;
  // Nothing to read at all: refused without touching the (null) input.
  EXPECT_EQ(filter.Filter(nullptr, 0, 1, out, length).code, 23u);
  // A refusal also resets the length, here from 5 to 0.
  EXPECT_EQ(length, 0u);
  const std::vector<uint8_t> seventeen(17, 1);
  EXPECT_EQ(filter.Filter(seventeen.data(), seventeen.size(), 1, out, length).code, 16u);
  // Neither refusal consumed the header, so a good first record still reads.
  const std::string stored = Encipher("abc", kIV);
  // Filter takes a record's body only, so the 8-byte head is cut off and the plain length, 3, is
  // passed separately.
  const std::vector<uint8_t> body(stored.begin() + 8, stored.end());
  ASSERT_EQ(filter.Filter(body.data(), body.size(), 3, out, length).code, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), length), "abc");
}

TEST(AES128Filters, EveryCutOfAStreamIsAnEndOrA12) {
  const std::string plain = RandomBytes(70000);
  const std::string stored = Encipher(plain, kIV);
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(stored, records));
  ASSERT_EQ(records.size(), 2u);
  const size_t boundary = 8 + records[0].filtered;
  // Tries each cut from 0 to 64, through the record head, the enciphered IV and the first data
  // blocks, and then moves on in steps of 509 to keep the number of reads near 200.
  for (size_t cut = 0; cut < stored.size(); cut += (cut < 64 || stored.size() - cut < 64) ? 1 : 509) {
    std::string restored;
    const Result r = Decipher(stored.substr(0, cut), restored);
    if (cut == 0 || cut == boundary) {
      EXPECT_EQ(r.code, 0u) << cut;
      EXPECT_TRUE(restored == plain.substr(0, cut == 0 ? 0 : 65536)) << cut;
    } else {
      // A cut inside a record leaves fewer bytes than its head announces, or an incomplete head.
      EXPECT_EQ(r.code, 12u) << cut;
    }
  }
}

// In the hub's chain a damaged cipher byte garbles every plain block after it (the chain is on
// plain blocks), and the Snappy layer or the inner records refuse the result.
TEST(AES128Filters, DamagedImagesFailAboveTheCipher) {
  const std::string image = SampleBytes(150000, 4);
  const std::string stored = SaveImage(image, kIV);
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(stored, records));
  ASSERT_GE(records.size(), 1u);
  // Offset 8 is in the enciphered IV, 24 in the first data block and 48 in the second; the last
  // lies halfway through the stored bytes.
  for (size_t offset : {size_t{8}, size_t{8 + 16}, size_t{8 + 40}, stored.size() / 2}) {
    std::string damaged = stored;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x20);
    std::string restored;
    const Result r = LoadImage(damaged, restored);
    // The code depends on what the layers above happen to read from the garbled bytes, so any of
    // the three will do.
    EXPECT_TRUE(r.code == 12 || r.code == 16 || r.code == 23) << offset << " gave " << r.code;
  }
  // The last block may hold only literal bytes of the last Snappy block, which nothing checks:
  // the image then comes back wrong, never as the original.
  std::string damaged = stored;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x20);
  std::string restored;
  const Result r = LoadImage(damaged, restored);
  EXPECT_TRUE(r.code != 0 || restored != image) << r.code;
}

using AES128FiltersFaults = TestSupport::ProcessHeapFaults;

TEST_F(AES128FiltersFaults, PoolsThatCannotGrowFailTheFilters) {
  const std::string plain = SampleBytes(1000);
  const std::string stored = Encipher(plain, kIV);
  const std::vector<uint8_t> body(stored.begin() + 8, stored.end());
  AES128OutputFilter out(kKeyMaterial, kIV);
  AES128InputFilter in(kKeyMaterial);
  // The input and both filters are made before this, so the refusal is met inside the Filter
  // calls.
  FailAll();
  const uint8_t* output = nullptr;
  uint64_t length = 0;
  Result r = out.Filter(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), output, length);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
  r = in.Filter(body.data(), body.size(), plain.size(), output, length);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
  // Grown once, a pool serves chunks of that size again without allocating.
  Heal();
  // A fresh filter, so this half does not depend on the state of one whose call failed.
  AES128OutputFilter out2(kKeyMaterial, kIV);
  ASSERT_EQ(out2.Filter(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), output, length).code, 0u);
  FailAll();
  EXPECT_EQ(out2.Filter(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), output, length).code, 0u);
}

}  // namespace
}  // namespace CX::Crypt
