// Reading and writing a policy-shaped document of about 10 MB: the kit's value reader and
// writer beside RapidJSON's DOM (Document::Parse, Writer, PrettyWriter) on the same text.
// Beside the times the reading benchmarks report what one document holds in memory: the kit's
// heap bytes (from the walk of its value and object heaps) and RapidJSON's allocator usage.
// Releasing a document is measured apart and together with the read; the foundation parser
// alone shows the floor of a kit read. One object of many members, read at two sizes, shows
// that reading takes time in proportion to the members (their names are checked for
// duplicates).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

#include "cx/Formatter.h"
#include "cx/MemInputStream.h"
#include "cx/SAXParser.h"
#include "sdk/ZMem.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace {

// Collects the writer's chunks in one string whose room is kept between runs.
class StringTarget final : public CX::Str::FormatTarget {
 public:
  uint32_t Deliver(const char* bytes, size_t length) override {
    text.append(bytes, length);
    return 0;
  }
  std::string text;
};

// One rule of a policy layer, roughly as integrators write them.
void AddRule(Z::IValue* rules, int plugin, int category, int rule) {
  Z::IValue* r = rules->AddElement(-1);
  const std::string name = "rule_" + std::to_string(plugin) + "_" + std::to_string(category) + "_" +
                           std::to_string(rule);
  r->Member("name")->SetString(name.c_str());
  r->Member("mode")->SetString(rule % 5 == 0 ? "test" : "production");
  r->Member("priority")->SetInt(1000 + rule);
  Z::IValue* match = r->Member("process_match");
  match->Member("expr")->SetString(
      ("prop(\"file.path\") == L\"C:\\\\Program Files\\\\Vendor" + std::to_string(rule % 97) +
       "\\\\app.exe\" && prop(\"signature.signed\", false) == true && prop(\"pid\") != 4")
          .c_str());
  if (rule % 7 == 0) match->Member("matcher")->SetString("Z.Policy.ExprPropsRuleProcessMatcher");
  Z::IValue* data = r->Member("data");
  data->Member("type")->SetString(rule % 3 == 0 ? "rule" : "filter");
  data->Member("action")->SetString(rule % 2 == 0 ? "deny" : "allow");
  data->Member("weight")->SetDouble(rule * 0.25);
  data->Member("enabled")->SetBool(rule % 4 != 0);
  data->Member("comment")->SetNull();
  const uint8_t digest[20] = {static_cast<uint8_t>(rule), 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11,
                              static_cast<uint8_t>(plugin), 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  data->Member("sha1")->SetBinary(digest, sizeof digest);
  Z::IValue* conditions = data->Member("conditions");
  for (int c = 0; c < 3; ++c) {
    Z::IValue* condition = conditions->AddElement(-1);
    condition->Member("class")->SetInt(2 + c);
    condition->Member("id")->SetInt(1);
    condition->Member("type")->SetString(c == 2 ? "post" : "pre");
    condition->Member("expr")->SetString(
        ("oprval(1) == L\"\\\\Device\\\\HarddiskVolume3\\\\Users\\\\" + std::to_string(c) +
         "\\\\AppData\\\\*\" || oprval(2) > 4096")
            .c_str());
  }
}

// A policy layer of about `bytes` bytes of the kit's text.
Z::IValue* MakePolicy(uint64_t bytes) {
  Z::IValue* root = Z::Value::New();
  Z::IValue* plugins = root->Member("plugins");
  uint64_t estimate = 0;
  for (int p = 0; estimate < bytes; ++p) {
    Z::IValue* plugin = plugins->AddElement(-1);
    plugin->Member("name")->SetString(("Vendor.Plugin" + std::to_string(p)).c_str());
    Z::IValue* provider = plugin->Member("rules")->Member("providers")->AddElement(-1);
    provider->Member("name")->SetString(p % 2 == 0 ? "Z.QB.OperationManager" : "Z.DLL.WBList");
    Z::IValue* categories = provider->Member("categories");
    for (int c = 0; c < 20 && estimate < bytes; ++c) {
      Z::IValue* category = categories->AddElement(-1);
      category->Member("name")->SetString(("category_" + std::to_string(c)).c_str());
      category->Member("priority")->SetInt(c * 10);
      Z::IValue* rules = category->Member("rules");
      for (int r = 0; r < 25; ++r) AddRule(rules, p, c, r);
      estimate += 25 * 1150;
    }
  }
  return root;
}

// Bytes live on the two heaps of a value tree, from their walk; 0 while the heaps cannot be
// walked.
uint64_t ValueHeapBytes() {
  uint64_t total = 0;
  auto add = [](const char*, uint32_t, void*, uint64_t size, void* context) {
    *static_cast<uint64_t*>(context) += size;
    return true;
  };
  Z::ZMem::Heap(Z::ZMem::kValue).Walk(add, &total);
  Z::ZMem::Heap(Z::ZMem::kObjMgr).Walk(add, &total);
  return total;
}

// The document and its text, made once for every benchmark, and what one document costs in
// memory while it is held: the kit's heap bytes (from the heap walk, or malloc's count of
// live bytes while the heaps cannot be walked) beside RapidJSON's allocator usage. Measured
// once here: malloc's count rearranges its free lists, which would slow the timed runs.
struct Fixture {
  Fixture() {
    tree = MakePolicy(10 * 1000 * 1000);
    StringTarget target;
    Z::JSONValueWriter::WriteTo(tree, target, 0);
    text = target.text;
    dom.Parse(text.c_str(), text.size());
    rapidBytes = dom.GetAllocator().Size();

    const uint64_t walkedBefore = ValueHeapBytes();
    const size_t mallocBefore = mallinfo2().uordblks;
    Z::IValue* v = Z::Value::New();
    v->ReadJSON(text.data(), text.size());
    kitBytes = ValueHeapBytes() - walkedBefore;
    if (kitBytes == 0) kitBytes = mallinfo2().uordblks - mallocBefore;
    v->Release();
  }
  Z::IValue* tree;
  std::string text;
  rapidjson::Document dom;
  uint64_t kitBytes = 0;
  uint64_t rapidBytes = 0;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_KitRead(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    state.PauseTiming();
    Z::IValue* v = Z::Value::New();
    state.ResumeTiming();
    if (v->ReadJSON(text.data(), text.size()) != 0) state.SkipWithError("read failed");
    state.PauseTiming();
    v->Release();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["held_MB"] = static_cast<double>(Shared().kitBytes) / 1e6;
}

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    state.PauseTiming();
    auto* d = new rapidjson::Document();
    state.ResumeTiming();
    d->Parse(text.c_str(), text.size());
    state.PauseTiming();
    if (d->HasParseError()) state.SkipWithError("parse failed");
    delete d;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["held_MB"] = static_cast<double>(Shared().rapidBytes) / 1e6;
}

// Dropping a document that was just read.
void BM_KitRelease(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    state.PauseTiming();
    Z::IValue* v = Z::Value::New();
    if (v->ReadJSON(text.data(), text.size()) != 0) state.SkipWithError("read failed");
    state.ResumeTiming();
    v->Release();
  }
}

void BM_RapidJsonRelease(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    state.PauseTiming();
    auto* d = new rapidjson::Document();
    d->Parse(text.c_str(), text.size());
    state.ResumeTiming();
    delete d;
  }
}

// A read and the release of what it read, as a document's user pays for both.
void BM_KitReadRelease(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    state.PauseTiming();
    Z::IValue* v = Z::Value::New();
    state.ResumeTiming();
    if (v->ReadJSON(text.data(), text.size()) != 0) state.SkipWithError("read failed");
    v->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RapidJsonParseRelease(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    state.PauseTiming();
    auto* d = new rapidjson::Document();
    state.ResumeTiming();
    d->Parse(text.c_str(), text.size());
    if (d->HasParseError()) state.SkipWithError("parse failed");
    delete d;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One object of `members` members with distinct names, as a generated configuration may hold.
const std::string& WideObject(int64_t members) {
  static std::string texts[2];
  std::string& text = texts[members > 10000 ? 1 : 0];
  if (text.empty()) {
    text = "{";
    for (int64_t i = 0; i < members; ++i) {
      const std::string n = std::to_string(i);
      text.append(i != 0 ? ",\"setting_" : "\"setting_").append(n).append("\":").append(n);
    }
    text += "}";
  }
  return text;
}

void BM_KitReadWideObject(benchmark::State& state) {
  const std::string& text = WideObject(state.range(0));
  for (auto _ : state) {
    Z::IValue* v = Z::Value::New();
    if (v->ReadJSON(text.data(), text.size()) != 0) state.SkipWithError("read failed");
    v->Release();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RapidJsonParseWideObject(benchmark::State& state) {
  const std::string& text = WideObject(state.range(0));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_KitWrite(benchmark::State& state) {
  Fixture& f = Shared();
  StringTarget target;
  target.text.reserve(f.text.size() + 4096);
  for (auto _ : state) {
    target.text.clear();
    if (Z::JSONValueWriter::WriteTo(f.tree, target, 0) != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void BM_RapidJsonPrettyWriter(benchmark::State& state) {
  Fixture& f = Shared();
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent('\t', 1);
    f.dom.Accept(writer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.GetSize()));
}

void BM_RapidJsonWriter(benchmark::State& state) {
  Fixture& f = Shared();
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    f.dom.Accept(writer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.GetSize()));
}

// Takes every event and keeps nothing.
class NullObserver final : public CX::Data::JSON::ISAXParserObserver {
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

// The foundation parser alone, with an observer that keeps nothing: the floor of BM_KitRead.
void BM_FoundationParserOnly(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    NullObserver observer;
    CX::Data::JSON::SAXParser parser("", 16, 0);
    parser.AddObserver(&observer);
    CX::IO::MemInputStream stream(text.data(), text.size());
    if (parser.Parse(&stream).code != 0) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_KitRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoundationParserOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitRelease)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KitReadRelease)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParseRelease)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitReadWideObject)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RapidJsonParseWideObject)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RapidJsonRelease)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KitWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonPrettyWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
