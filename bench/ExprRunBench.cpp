// Evaluating typical rule conditions over an operation's values: number comparisons, a
// case-blind wildcard match on a path, an intersect of a name with a sorted list, and
// short-circuit jumps that skip a match. Three ways over the same record:
// - the kit: bytecode compiled and prepared once, run on the virtual machine, the values read
//   by an "oprval" function object and the intersect done by a small test function object
//   (the kit's own intersect is not part of this program);
// - plain C++: the same conditions written by hand, reading the record through the same
//   out-of-line readers and calling the same wildcard routine;
// - Lua 5.4: the same conditions as chunks loaded once, calling C functions that read the
//   record, match and intersect with the same routines.
// Each runs one of the four conditions (argument 0-3) or all four in turn (argument 4) and
// reports the time per condition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "cx/UTF8Wildcard.h"
#include "expr/BytecodeWriter.h"
#include "expr/Function.h"
#include "expr/Parser.h"
#include "expr/VirtualMachine.h"
#include "hub/NanoEnvironment.h"

namespace {

using Z::Expr::StackValue;

// The operation's values, as the driver record holds them.
struct Record {
  int64_t id = 5;
  uint64_t size = 4096;
  uint32_t flags = 0x24;
  std::string_view path = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::string_view name = "powershell.exe";
};

// The readers every variant goes through, kept out of line as a record accessor is.
__attribute__((noinline)) StackValue ReadValue(const Record& record, uint64_t index) {
  switch (index) {
    case 1: return Z::Expr::Int64Value(static_cast<uint64_t>(record.id));
    case 2: return StackValue{Z::Expr::kOpUInt64, record.size, nullptr};
    case 3: return StackValue{Z::Expr::kOpUInt32, record.flags, nullptr};
    case 4: return StackValue{Z::Expr::kOpString, record.path.size(), record.path.data()};
    case 5: return StackValue{Z::Expr::kOpString, record.name.size(), record.name.data()};
    default: return Z::Expr::NoValue();
  }
}
__attribute__((noinline)) int64_t ReadInteger(const Record& record, uint64_t index) {
  return static_cast<int64_t>(Z::Expr::WidenInteger(ReadValue(record, index)));
}
__attribute__((noinline)) std::string_view ReadText(const Record& record, uint64_t index) {
  const StackValue v = ReadValue(record, index);
  return {static_cast<const char*>(v.data), v.value};
}

bool Matches(std::string_view text, std::string_view pattern) {
  return Z::Str::UTF8WildcardMatch(text.data(), text.data() + text.size(), pattern.data(),
                                   pattern.data() + pattern.size(), true);
}

// Length first, then the bytes, as string array literals are sorted.
int CompareText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return std::memcmp(a.data(), b.data(), a.size());
}

const char* const kConditions[] = {
    "oprval(1) == 5 && oprval(2) > 1000 && (oprval(3) & 4) != 0",
    "oprval(4) ### \"c:\\\\windows\\\\system32\\\\**\\\\*.exe\"",
    "intersect(oprval(5), [\"cmd.exe\", \"cscript.exe\", \"mshta.exe\", \"powershell.exe\", \"regsvr32.exe\", "
    "\"rundll32.exe\", \"wmic.exe\", \"wscript.exe\"])",
    "oprval(1) != 5 && oprval(4) ### \"**\\\\temp\\\\**\" || oprval(2) >= 4096 && oprval(3) < 256",
};
constexpr int64_t kCount = static_cast<int64_t>(std::size(kConditions));

// The same names in the array literal's order.
const std::string_view kNames[] = {"cmd.exe",     "wmic.exe",     "mshta.exe",    "cscript.exe",
                                   "wscript.exe", "regsvr32.exe", "rundll32.exe", "powershell.exe"};

// The plain C++ forms of the four conditions.
bool PlainCondition(const Record& r, int which) {
  switch (which) {
    case 0: return ReadInteger(r, 1) == 5 && ReadInteger(r, 2) > 1000 && (ReadInteger(r, 3) & 4) != 0;
    case 1: return Matches(ReadText(r, 4), "c:\\windows\\system32\\**\\*.exe");
    case 2: {
      const std::string_view name = ReadText(r, 5);
      return std::binary_search(std::begin(kNames), std::end(kNames), name,
                                [](std::string_view a, std::string_view b) { return CompareText(a, b) < 0; });
    }
    default:
      return (ReadInteger(r, 1) != 5 && Matches(ReadText(r, 4), "**\\temp\\**")) ||
             (ReadInteger(r, 2) >= 4096 && ReadInteger(r, 3) < 256);
  }
}

// "oprval" (33) over the record of the context word, and "intersect" (16) of a string with a
// sorted string array by halving.
class BenchFunctions final : public Z::Expr::IFunction {
 public:
  uint32_t Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minimum, uint8_t* maximum) override {
    static constexpr Z::Expr::FunctionName kOwn[] = {{"oprval", 33, 1, 1}, {"intersect", 16, 2, 2}};
    return Z::Expr::ResolveName(kOwn, name, id, minimum, maximum);
  }
  uint32_t CompileCall(uint16_t id, uint64_t, uint8_t count, Z::Expr::Program* program) override {
    if (id != 33 && id != 16) return 2;
    return Z::Expr::AppendCall(program, id, count, count, count);
  }
  uint32_t Call(uint16_t id, uint64_t context, uint8_t count, StackValue* stack, uint64_t depth,
                StackValue* result) override {
    const StackValue* arguments = Z::Expr::CallArguments(stack, depth, count);
    if (id == 33) {
      if (count != 1 || !Z::Expr::IsIntegerTag(arguments[0].tag)) return 16;
      // Field by field, as the kit's functions write results: a whole-struct copy of the reader's
      // value reads it back wider than it was stored, and stalls on every call.
      const auto& record = *reinterpret_cast<const Record*>(context);
      const StackValue value = ReadValue(record, Z::Expr::WidenInteger(arguments[0]));
      Z::Expr::CopyValue(result, value);
      return 0;
    }
    if (id != 16) return 2;
    *result = Z::Expr::BoolValue(Intersects(arguments[0], arguments[1]));
    return 0;
  }
  uint64_t Release() override { return 0; }

 private:
  static bool Intersects(const StackValue& text, const StackValue& array) {
    if (text.tag != Z::Expr::kOpString || array.tag != Z::Expr::kOpStringArray) return false;
    const std::string_view wanted(static_cast<const char*>(text.data), text.value);
    uint64_t low = 0;
    uint64_t high = array.value;
    while (low < high) {
      const uint64_t middle = (low + high) / 2;
      const Z::Expr::TextElement e = Z::Expr::LoadTextElement(array, middle);
      const int order = CompareText(std::string_view(static_cast<const char*>(e.data), e.length), wanted);
      if (order == 0) return true;
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return false;
  }
};

// The conditions a benchmark's argument selects: one, or all four.
std::vector<int> Selected(const benchmark::State& state) {
  if (state.range(0) < kCount) return {static_cast<int>(state.range(0))};
  return {0, 1, 2, 3};
}

void Report(benchmark::State& state, size_t perIteration) {
  const auto conditions = static_cast<double>(state.iterations()) * static_cast<double>(perIteration);
  state.counters["per_condition"] =
      benchmark::Counter(conditions, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
  for (int64_t which = 0; which <= kCount; ++which) benchmark->Arg(which);
}

void BM_KitRun(benchmark::State& state) {
  Z::Nano::Environment* env = Z::Nano::Environment::Create();
  BenchFunctions functions;
  const Record record;
  const Z::Expr::FunctionEntry entries[] = {{&functions, reinterpret_cast<uint64_t>(&record)}};
  const Z::Expr::CompileEnv compileEnv{env, entries, 1};
  std::vector<std::vector<uint8_t>> programs;
  const std::vector<int> selected = Selected(state);
  for (const int which : selected) {
    Z::Expr::Program program{env, nullptr, 0, 0};
    Z::ErrorResult result;
    Z::Expr::Parse(&result, kConditions[which], &program, &compileEnv);
    uint64_t size = 0;
    if (!result.IsOk() || Z::Expr::GetBytecodeSize(&program, 0, &size) != 0) std::abort();
    std::vector<uint8_t>& bytes = programs.emplace_back(size);
    if (Z::Expr::Compile(env, &program, 0, bytes.data(), size) != 0) std::abort();
    Z::Expr::ClearProgram(&program);
    if (Z::Expr::VerifyBytecode(bytes.data(), size) != 0 || Z::Expr::Prepare(bytes.data(), size) != 0) std::abort();
  }
  const Z::Expr::RunContext context{env, entries, 1};
  StackValue stack[Z::Expr::kStackSlots];
  for (size_t i = 0; i < programs.size(); ++i) {
    StackValue value{};
    if (Z::Expr::Run(stack, Z::Expr::kStackSlots, programs[i].data(), programs[i].size(), &context, &value) != 0 ||
        (value.value != 0) != PlainCondition(record, selected[i])) {
      std::abort();
    }
  }
  for (auto _ : state) {
    for (const auto& bytes : programs) {
      StackValue value;
      Z::Expr::Run(stack, Z::Expr::kStackSlots, bytes.data(), bytes.size(), &context, &value);
      benchmark::DoNotOptimize(value.value);
    }
  }
  Report(state, programs.size());
  Z::Nano::Environment::Destroy(env);
}
BENCHMARK(BM_KitRun)->Apply(Arguments);

void BM_PlainCpp(benchmark::State& state) {
  const Record record;
  const std::vector<int> selected = Selected(state);
  for (auto _ : state) {
    for (const int which : selected) {
      bool value = PlainCondition(record, which);
      benchmark::DoNotOptimize(value);
    }
  }
  Report(state, selected.size());
}
BENCHMARK(BM_PlainCpp)->Apply(Arguments);

// Lua: the record's values, the match and the intersect as C functions.
const Record* LuaRecord(lua_State* lua) {
  return static_cast<const Record*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

int LuaOprval(lua_State* lua) {
  const StackValue v = ReadValue(*LuaRecord(lua), static_cast<uint64_t>(luaL_checkinteger(lua, 1)));
  if (v.tag == Z::Expr::kOpString) {
    lua_pushlstring(lua, static_cast<const char*>(v.data), v.value);
  } else {
    lua_pushinteger(lua, static_cast<lua_Integer>(Z::Expr::WidenInteger(v)));
  }
  return 1;
}

int LuaMatch(lua_State* lua) {
  size_t textLength = 0;
  size_t patternLength = 0;
  const char* text = luaL_checklstring(lua, 1, &textLength);
  const char* pattern = luaL_checklstring(lua, 2, &patternLength);
  lua_pushboolean(lua, Matches({text, textLength}, {pattern, patternLength}));
  return 1;
}

int LuaIntersect(lua_State* lua) {
  size_t length = 0;
  const char* text = luaL_checklstring(lua, 1, &length);
  const std::string_view wanted(text, length);
  lua_Integer low = 1;
  lua_Integer high = static_cast<lua_Integer>(lua_rawlen(lua, 2));
  bool found = false;
  while (low <= high && !found) {
    const lua_Integer middle = (low + high) / 2;
    lua_rawgeti(lua, 2, middle);
    size_t elementLength = 0;
    const char* element = lua_tolstring(lua, -1, &elementLength);
    const int order = CompareText({element, elementLength}, wanted);
    lua_pop(lua, 1);
    found = order == 0;
    if (order < 0) low = middle + 1;
    if (order > 0) high = middle - 1;
  }
  lua_pushboolean(lua, found);
  return 1;
}

const char* const kLuaConditions[] = {
    "return oprval(1) == 5 and oprval(2) > 1000 and (oprval(3) & 4) ~= 0",
    "return match(oprval(4), \"c:\\\\windows\\\\system32\\\\**\\\\*.exe\")",
    "return intersect(oprval(5), names)",
    "return oprval(1) ~= 5 and match(oprval(4), \"**\\\\temp\\\\**\") or oprval(2) >= 4096 and oprval(3) < 256",
};

void BM_Lua(benchmark::State& state) {
  lua_State* lua = luaL_newstate();
  Record record;
  const luaL_Reg functions[] = {{"oprval", LuaOprval}, {"match", LuaMatch}, {"intersect", LuaIntersect}};
  for (const luaL_Reg& function : functions) {
    lua_pushlightuserdata(lua, &record);
    lua_pushcclosure(lua, function.func, 1);
    lua_setglobal(lua, function.name);
  }
  lua_createtable(lua, static_cast<int>(std::size(kNames)), 0);
  for (size_t i = 0; i < std::size(kNames); ++i) {
    lua_pushlstring(lua, kNames[i].data(), kNames[i].size());
    lua_rawseti(lua, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setglobal(lua, "names");
  std::vector<int> chunks;
  const std::vector<int> selected = Selected(state);
  for (const int which : selected) {
    const char* text = kLuaConditions[which];
    if (luaL_loadbuffer(lua, text, std::strlen(text), "condition") != LUA_OK) std::abort();
    lua_pushvalue(lua, -1);
    chunks.push_back(luaL_ref(lua, LUA_REGISTRYINDEX));
    if (lua_pcall(lua, 0, 1, 0) != LUA_OK || (lua_toboolean(lua, -1) != 0) != PlainCondition(record, which)) {
      std::abort();
    }
    lua_pop(lua, 1);
  }
  for (auto _ : state) {
    for (const int chunk : chunks) {
      lua_rawgeti(lua, LUA_REGISTRYINDEX, chunk);
      lua_call(lua, 0, 1);
      bool value = lua_toboolean(lua, -1) != 0;
      benchmark::DoNotOptimize(value);
      lua_pop(lua, 1);
    }
  }
  Report(state, chunks.size());
  lua_close(lua);
}
BENCHMARK(BM_Lua)->Apply(Arguments);

}  // namespace

BENCHMARK_MAIN();
