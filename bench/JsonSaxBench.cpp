// The JSON event parser beside RapidJSON's own reader with an empty handler, on a generated
// policy document of 10 MB: arrays of rule objects with names, priorities, modes, expression
// texts and nested data. The parser reads through a memory stream in blocks; the reader reads
// the text in place.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string>

#include "cx/ISAXParserObserver.h"
#include "cx/MemInputStream.h"
#include "cx/SAXParser.h"

namespace {

// This is a lower bound: Document() tests it before each rule, so the text runs past it by up to
// one rule plus the closing brackets.
constexpr size_t kSize = 10 * 1024 * 1024;

// One rule with the shapes a policy holds.
void AppendRule(std::string& out, uint32_t n, uint32_t x) {
  out += "{\"name\":\"rule_" + std::to_string(n) + "\",\"priority\":" + std::to_string(x % 1000) +
         ",\"mode\":\"" + (x & 1 ? "production" : "test") + "\",\"enabled\":" + (x & 2 ? "true" : "false") +
         ",\"weight\":" + std::to_string(x % 97) + ".25,\"offset\":-" + std::to_string(x % 4096) +
         ",\"process_match\":{\"expr\":\"Image.Path ~ 'C:\\\\Program Files\\\\Vendor" + std::to_string(x % 50) +
         "\\\\*.exe' && Process.Pid != 4\"},\"data\":{\"paths\":[\"\\\\Device\\\\HarddiskVolume3\\\\Windows\\\\" +
         std::to_string(x) + ".dll\",\"C:\\\\Users\\\\caf\\u00e9\\\\" + std::to_string(x % 7) +
         "\"],\"limits\":{\"max\":" + std::to_string(x) + ",\"ratio\":1.5e-3,\"tags\":[null,\"a\",\"b\"]}}}";
}

const std::string& Document() {
  // Built on the first call, which both benchmarks make before their timed loops. The starting x
  // is fixed, so each run parses the same text.
  static const std::string text = [] {
    std::string out = "{\"plugins\":[{\"name\":\"Z.Policy.Engine\",\"config\":{\"rules\":[";
    uint32_t x = 12345;
    for (uint32_t n = 0; out.size() < kSize; ++n) {
      // Unsigned arithmetic wraps modulo 2^32. The lowest bits of such a generator repeat quickly
      // (bit 0 just alternates), so the call below shifts four of them out before the rule tests x
      // & 1 and x & 2.
      x = x * 1103515245u + 12345u;
      if (n > 0) out += ',';
      AppendRule(out, n, x >> 4);
    }
    // Closes, from the inside out, the rules array, config, the plugin, the plugins array and the
    // root.
    out += "]}}]}";
    return out;
  }();
  return text;
}

// Takes every event and keeps nothing.
class EmptyObserver final : public CX::Data::JSON::ISAXParserObserver {
 public:
  bool OnDocumentBegin() override { return true; }
  bool OnDocumentEnd() override { return true; }
  bool OnObjectBegin() override { return true; }
  bool OnObjectEnd() override { return true; }
  bool OnArrayBegin() override { return true; }
  bool OnArrayEnd() override { return true; }
  bool OnKey(const char*, uint64_t) override { return true; }
  bool OnNull() override { return true; }
  bool OnBool(bool) override { return true; }
  bool OnInt(int64_t) override { return true; }
  bool OnUInt(uint64_t) override { return true; }
  bool OnDouble(double) override { return true; }
  bool OnString(const char*, uint64_t) override { return true; }
};

void BM_Parse_Kit(benchmark::State& state) {
  const std::string& doc = Document();
  EmptyObserver observer;
  for (auto _ : state) {
    // Parser and stream are made anew in each pass, because a pass consumes the stream; their
    // construction therefore counts in the measured time.
    CX::Data::JSON::SAXParser parser("", 16);
    parser.AddObserver(&observer);
    CX::IO::MemInputStream stream(doc.data(), doc.size());
    const CX::Result result = parser.Parse(&stream);
    if (result.code != 0) state.SkipWithError(result.message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Parse_RapidJsonReader(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    // StringStream takes no length and stops at the terminating null, hence c_str().
    rapidjson::StringStream stream(doc.c_str());
    if (reader.Parse(stream, handler).IsError()) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_Parse_Kit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJsonReader)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
