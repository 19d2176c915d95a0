#pragma once
// Filters and streams with controllable behaviour, for the tests of filtered streams.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cx/IInputFilter.h"
#include "cx/IOutputFilter.h"
#include "cx/IOutputStream.h"

namespace TestSupport {

// One chunk record as it is stored.
struct ChunkRecord {
  uint32_t plain;
  uint32_t filtered;
  std::string bytes;
};

// Splits stored bytes into records; false when they do not end at a record boundary.
inline bool ParseRecords(const std::string& data, std::vector<ChunkRecord>& records) {
  records.clear();
  size_t at = 0;
  auto u32 = [&](size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[offset + i]);
    return v;
  };
  while (at < data.size()) {
    if (data.size() - at < 8) return false;
    ChunkRecord r{u32(at), u32(at + 4), {}};
    at += 8;
    if (data.size() - at < r.filtered) return false;
    r.bytes = data.substr(at, r.filtered);
    at += r.filtered;
    records.push_back(std::move(r));
  }
  return true;
}

// A stored record built by hand.
inline std::string MakeRecord(uint32_t plain, uint32_t filtered, const std::string& bytes) {
  std::string out;
  for (uint32_t v : {plain, filtered}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out + bytes;
}

// Output filter that flips every byte and appends the chunk's length as one byte, so that the
// filtered length differs from the plain one. It can be told to fail on a chosen call.
class FlipOutputFilter : public CX::IO::IOutputFilter {
 public:
  explicit FlipOutputFilter(uint64_t blockSize = 1) : blockSize_(blockSize) {}
  uint64_t GetBlockSize() override { return blockSize_; }
  CX::Result Filter(const uint8_t* bytes, uint64_t length, const uint8_t*& output, uint64_t& outputLength) override {
    chunks.push_back(length);
    if (failOnCall == chunks.size()) return CX::Result::Text(23, "filter refused");
    buffer_.assign(bytes, bytes + length);
    for (uint8_t& b : buffer_) b = static_cast<uint8_t>(~b);
    buffer_.push_back(static_cast<uint8_t>(length));
    output = buffer_.data();
    outputLength = emitNothing ? 0 : buffer_.size();
    return CX::Result::Ok();
  }
  std::vector<uint64_t> chunks;  // the length of every chunk it was given
  size_t failOnCall = 0;         // 1 for the first call; 0 never
  bool emitNothing = false;

 private:
  uint64_t blockSize_;
  std::vector<uint8_t> buffer_;
};

// The inverse of FlipOutputFilter; 16 when the record's plain length does not match.
class FlipInputFilter : public CX::IO::IInputFilter {
 public:
  CX::Result Filter(const uint8_t* bytes, uint64_t length, uint64_t expected, const uint8_t*& output,
                    uint64_t& outputLength) override {
    if (length != expected + 1) return CX::Result::Code(16);
    buffer_.assign(bytes, bytes + expected);
    for (uint8_t& b : buffer_) b = static_cast<uint8_t>(~b);
    output = buffer_.data();
    outputLength = buffer_.size();
    return CX::Result::Ok();
  }

 private:
  std::vector<uint8_t> buffer_;
};

// An output stream into a string that can take fewer bytes than asked, or fail, on chosen
// writes, and that records the length of every write.
class ScriptedOutputStream : public CX::IO::IOutputStream {
 public:
  CX::Result Write(const void* bytes, uint64_t length, uint64_t& written) override {
    writes.push_back(length);
    written = 0;
    if (failOnWrite == writes.size()) return CX::Result::Text(13, "WriteFile failed with error 112");
    written = shortOnWrite == writes.size() && length > 0 ? length - 1 : length;
    data.append(static_cast<const char*>(bytes), written);
    return CX::Result::Ok();
  }
  CX::Result GetSize(uint64_t& size) override {
    size = data.size();
    return CX::Result::Ok();
  }
  bool IsOpen() override { return true; }
  const char* GetName() override { return "scripted"; }
  CX::Result Flush() override {
    ++flushes;
    return CX::Result::Ok();
  }

  std::string data;
  std::vector<uint64_t> writes;
  size_t failOnWrite = 0;   // 1 for the first write; 0 never
  size_t shortOnWrite = 0;  // that write takes one byte less
  int flushes = 0;
};

// Bytes that compress somewhat: runs and repeated words with a varying counter in between.
inline std::string SampleBytes(size_t size, uint32_t seed = 1) {
  std::string out;
  out.reserve(size);
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 4) {
      case 0: out += "process_match"; break;
      case 1: out.append((x >> 8) % 20, static_cast<char>('a' + (x >> 24) % 26)); break;
      case 2: out += std::to_string(x); break;
      default: out.push_back(static_cast<char>(x >> 24)); break;
    }
  }
  out.resize(size);
  return out;
}

}  // namespace TestSupport
