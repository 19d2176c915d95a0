// Compiling typical rule conditions (a few operators, calls, an array literal): parse, size,
// write into a buffer of that size and free the program, as the rule stores do once per rule.
// The baseline compiles the same conditions written in Lua with luaL_loadbuffer into one Lua
// state. Both report the time per condition and the allocations per compile.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "expr/BytecodeWriter.h"
#include "expr/Parser.h"
#include "hub/NanoEnvironment.h"
#include "tests/support/TableFunction.h"

namespace {

using ZTest::CallAction;

// The names the conditions call, served as plain calls.
constexpr ZTest::FunctionRow kRows[] = {
    {"oprval", 33, 1, 2, CallAction::kAppend, 0, 0},
    {"prop", 48, 1, 2, CallAction::kAppend, 0, 0},
    {"prop_exists", 49, 1, 1, CallAction::kAppend, 0, 0},
    {"propchainmatch", 51, 3, 5, CallAction::kAppend, 0, 0},
    {"intersect", 16, 2, 2, CallAction::kAppend, 0, 0},
    {"intersect_ci", 17, 2, 2, CallAction::kAppend, 0, 0},
    {"uint32", 70, 1, 1, CallAction::kAppend, 0, 0},
    {"path", 96, 1, 1, CallAction::kAppend, 0, 0},
    {"dos2nt", 97, 1, 2, CallAction::kAppend, 0, 0},
    {"senv", 113, 1, 1, CallAction::kAppend, 0, 0},
};

const char* const kConditions[] = {
    "(oprval(14) & 240) != 0",
    "oprval(10) === L\"cat\" && oprval(9) ### dos2nt(path(senv(L\"%SYSTEMROOT%\\\\System32\\\\catroot\\\\*\\\\*\")))",
    "prop(\"file.path\") ### \"C:\\\\Windows\\\\*\" && prop(\"pid\") != 4",
    "intersect(prop(\"process.name\"), [\"cmd.exe\", \"powershell.exe\", \"wscript.exe\", \"cscript.exe\"])",
    "oprval(3) == 2 || oprval(3) == 5 && !prop_exists(\"signature.issuer\")",
    "(uint32(oprval(2)) >> 4 & 15) == 3",
    "propchainmatch(\"file.path\", \"###\", L\"*\\\\temp\\\\*\", 0, 3)",
    "intersect_ci(oprval(9), [L\"a.dll\", L\"b.dll\", L\"c.dll\"]) and oprval(1) > 1000",
};

// The same conditions as Lua chunks; wildcard operators become calls to match.
const char* const kLuaConditions[] = {
    "return (oprval(14) & 240) ~= 0",
    "return lower(oprval(10)) == \"cat\" and match(oprval(9), dos2nt(path(senv(\"%SYSTEMROOT%\\\\System32\\\\catroot\\\\*\\\\*\"))))",
    "return match(prop(\"file.path\"), \"C:\\\\Windows\\\\*\") and prop(\"pid\") ~= 4",
    "return intersect(prop(\"process.name\"), {\"cmd.exe\", \"powershell.exe\", \"wscript.exe\", \"cscript.exe\"})",
    "return oprval(3) == 2 or oprval(3) == 5 and not prop_exists(\"signature.issuer\")",
    "return (uint32(oprval(2)) >> 4 & 15) == 3",
    "return propchainmatch(\"file.path\", \"###\", \"*\\\\temp\\\\*\", 0, 3)",
    "return intersect_ci(oprval(9), {\"a.dll\", \"b.dll\", \"c.dll\"}) and oprval(1) > 1000",
};

constexpr int64_t kCount = static_cast<int64_t>(std::size(kConditions));

void Report(benchmark::State& state, uint64_t allocations) {
  const double compiles = static_cast<double>(state.iterations() * kCount);
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["per_condition"] =
      benchmark::Counter(compiles, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_compile"] = static_cast<double>(allocations) / compiles;
}

void BM_KitCompile(benchmark::State& state) {
  ZTest::TableFunction functions(kRows, std::size(kRows), false);
  Z::Nano::Environment* env = Z::Nano::Environment::Create();
  const Z::Expr::FunctionEntry entries[] = {{&functions, 0}};
  const Z::Expr::CompileEnv compileEnv{env, entries, 1};
  std::vector<uint8_t> buffer;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = env->Snapshot().allocations;
    for (const char* text : kConditions) {
      Z::Expr::Program program{env, nullptr, 0, 0};
      Z::ErrorResult result;
      Z::Expr::Parse(&result, text, &program, &compileEnv);
      uint64_t size = 0;
      if (!result.IsOk() || Z::Expr::GetBytecodeSize(&program, 0, &size) != 0) std::abort();
      uint8_t* bytes = static_cast<uint8_t*>(Z::Nano::Alloc(env, size));
      if (Z::Expr::Compile(env, &program, 0, bytes, size) != 0) std::abort();
      benchmark::DoNotOptimize(bytes[size - 1]);
      Z::Nano::Free(env, bytes);
      Z::Expr::ClearProgram(&program);
    }
    allocations += env->Snapshot().allocations - before;
  }
  Report(state, allocations);
  Z::Nano::Environment::Destroy(env);
}
BENCHMARK(BM_KitCompile);

// Lua's allocator hook, counting every allocation and growth.
void* CountingAlloc(void* counter, void* block, size_t, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  ++*static_cast<uint64_t*>(counter);
  return std::realloc(block, size);
}

void BM_LuaLoadBuffer(benchmark::State& state) {
  uint64_t counted = 0;
  lua_State* lua = lua_newstate(CountingAlloc, &counted);
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = counted;
    for (const char* text : kLuaConditions) {
      if (luaL_loadbuffer(lua, text, std::strlen(text), "condition") != LUA_OK) std::abort();
      lua_pop(lua, 1);
    }
    allocations += counted - before;
  }
  // Lua's collector frees the compiled functions on its own schedule; its allocations count.
  Report(state, allocations);
  lua_close(lua);
}
BENCHMARK(BM_LuaLoadBuffer);

}  // namespace

BENCHMARK_MAIN();
