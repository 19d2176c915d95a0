// Arbitrary bytes through the JSON event parser, includes off. Whatever the input, the parse
// ends with a result; a successful one must have delivered a well-formed event sequence, and
// every text must be readable for exactly its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cx/ISAXParserObserver.h"
#include "cx/MemInputStream.h"
#include "cx/SAXParser.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Counts events and checks that containers nest, names stand only before object members and
// every member has one value.
class CountingObserver : public CX::Data::JSON::ISAXParserObserver {
 public:
  bool OnDocumentBegin() override { return Count(begins); }
  bool OnDocumentEnd() override {
    Require(open_.empty() && roots == 1);
    return Count(ends);
  }
  bool OnObjectBegin() override { return Open(true); }
  bool OnObjectEnd() override { return Close(true); }
  bool OnArrayBegin() override { return Open(false); }
  bool OnArrayEnd() override { return Close(false); }
  bool OnKey(const char* text, uint64_t length) override {
    Require(!open_.empty() && open_.back().object && !open_.back().named);
    open_.back().named = true;
    Touch(text, length);
    return Count(keys);
  }
  bool OnNull() override { return Value(); }
  bool OnBool(bool) override { return Value(); }
  bool OnInt(int64_t value) override {
    Require(value < 0);
    return Value();
  }
  bool OnUInt(uint64_t) override { return Value(); }
  bool OnDouble(double) override { return Value(); }
  bool OnString(const char* text, uint64_t length) override {
    Touch(text, length);
    return Value();
  }

  uint64_t begins = 0, ends = 0, keys = 0, values = 0, roots = 0;

 private:
  struct Level {
    bool object;
    bool named;
  };

  static bool Count(uint64_t& counter) {
    ++counter;
    return true;
  }
  // Reads every byte, so that a text shorter than its length is caught.
  void Touch(const char* text, uint64_t length) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(text[i]));
    checksum_ ^= sum;
  }
  // A value stands where one may: the root, an array element, or after a name.
  void Place() {
    if (open_.empty()) {
      ++roots;
      return;
    }
    Level& level = open_.back();
    if (level.object) {
      Require(level.named);
      level.named = false;
    }
  }
  bool Value() {
    Place();
    return Count(values);
  }
  bool Open(bool object) {
    Place();
    open_.push_back({object, false});
    Require(open_.size() <= 1024);
    return true;
  }
  bool Close(bool object) {
    Require(!open_.empty() && open_.back().object == object && !open_.back().named);
    open_.pop_back();
    return true;
  }

  std::vector<Level> open_;
  uint8_t checksum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes in a block of exactly their size, so that a read past the end is caught.
  auto bytes = std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  CX::Data::JSON::SAXParser parser("", 16);
  CountingObserver observer;
  Require(parser.AddObserver(&observer).code == 0);
  CX::IO::MemInputStream stream(bytes.get(), size);
  const CX::Result result = parser.Parse(&stream);
  Require(result.code == 0 || result.code == 5);
  Require(observer.begins == 1);
  Require(observer.ends == (result.code == 0 ? 1u : 0u));
  return 0;
}
