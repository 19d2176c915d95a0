// The frame every function object is built on, the kit's names and ids, and the rule that a
// program runs with any table serving its ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expr/Function.h"
#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/expr/ExprTestSupport.h"

namespace {

using Z::Expr::StackValue;
using ZTest::NanoEnv;

// A function object as the kit's are made: "twice" (id 200) doubles its integer argument, and
// the object counts its destruction.
class Twice final : public Z::Expr::Function<Twice> {
 public:
  // The counter belongs to the test and must outlive the object, because the destructor writes
  // through this pointer.
  Twice(Z::Nano::Environment* environment, int* destroyed) : Function(environment), destroyed_(destroyed) {}
  ~Twice() override { ++*destroyed_; }

  // An unknown name gets ResolveName's answer of 2. For "twice" it fills in id 200 and the bounds
  // 1 and 1, the same bounds CompileCall hands to AppendCall.
  uint32_t Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override {
    return Z::Expr::ResolveName(kNames, name, id, minArguments, maxArguments);
  }
  // Nothing is folded here: even with a literal argument the node goes into the program, so the
  // value comes from Call at run time.
  uint32_t CompileCall(uint16_t id, uint64_t, uint8_t count, Z::Expr::Program* program) override {
    if (id != 200) return 2;
    return Z::Expr::AppendCall(program, id, count, 1, 1);
  }
  // Answers 2 for an id it does not serve, so the object can share a table with others. The
  // entry's context word is added to the doubled argument: twice(20) with context 1 gives 2 * 20 +
  // 1 = 41.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t count, StackValue* stack, uint64_t depth,
                StackValue* result) override {
    if (id != 200) return 2;
    // The argument is widened to 64 bits before doubling, so an 8-bit 255 becomes 510 instead of
    // wrapping.
    const StackValue& argument = *Z::Expr::CallArguments(stack, depth, count);
    *result = Z::Expr::Int64Value(2 * Z::Expr::WidenInteger(argument) + context);
    return 0;
  }

  uint64_t seen = 0;  // zero-filled by the creator like every field

 private:
  // Name, id, fewest and most arguments. The id must agree with the 200 tested in CompileCall and
  // Call.
  static constexpr Z::Expr::FunctionName kNames[] = {{"twice", 200, 1, 1}};
  int* destroyed_;
};

TEST(Function, ObjectsLiveInTheirEnvironmentAndGoWithTheOwnersRelease) {
  NanoEnv env;
  int destroyed = 0;
  // What follows the environment goes on to the constructor. The new object carries one reference,
  // which is why the AddRef below answers 2.
  Twice* twice = Z::Expr::NewFunction<Twice>(env.get(), &destroyed);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->GetAllocator(), env.get());
  EXPECT_EQ(twice->seen, 0u);
  EXPECT_EQ(env.LiveBlocks(), 1u);

  // The owner keeps the IFunction view; its Release is the object's own.
  Z::Expr::IFunction* function = twice;
  // Both views share one count: the reference added through IObject is given up through IFunction.
  Z::Nano::IObject* object = twice;
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(function->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  // The last Release runs the destructor and returns the block to the environment, so none of the
  // three pointers may be used afterwards.
  EXPECT_EQ(function->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(env.LiveBlocks(), 0u);

  // The predicate picks out the Nano heap, so allocations from other heaps still succeed. The
  // destruction count staying at 1 shows that the failed creation did not run the destructor.
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Z::ZMem::Heap(Z::ZMem::kNano).heap; });
  EXPECT_EQ(Z::Expr::NewFunction<Twice>(env.get(), &destroyed), nullptr);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(Function, CompileAndRunThroughTheFrame) {
  NanoEnv env;
  int destroyed = 0;
  Twice* twice = Z::Expr::NewFunction<Twice>(env.get(), &destroyed);
  ASSERT_NE(twice, nullptr);
  {
    // An entry pairs the object with its context word. The table takes no reference, so the object
    // must outlive it.
    const Z::Expr::FunctionEntry table[] = {{twice, 1}};
    const ZTest::Evaluated run = ZTest::Evaluate("twice(20)", env.get(), table, 1);
    ASSERT_EQ(run.status, 0u);
    EXPECT_EQ(run.value.value, 41u) << "the entry's context word reaches the call";
    // The first text breaks the lower bound of one argument; the second fails because names are
    // matched with case.
    EXPECT_NE(ZTest::CompileText("twice()", env.get(), table, 1).status, 0u);
    EXPECT_NE(ZTest::CompileText("Twice(1)", env.get(), table, 1).status, 0u);
  }
  EXPECT_EQ(twice->Release(), 0u);
}

// Bytecode names ids, not objects: it runs with any table whose objects serve them.
TEST(Function, AProgramRunsWithAnyTableThatServesItsIds) {
  NanoEnv env;
  ZTest::CallFunction values(ZTest::kValueRows, std::size(ZTest::kValueRows));
  ZTest::CallFunction sameValues(ZTest::kValueRows, std::size(ZTest::kValueRows));
  int destroyed = 0;
  Twice* twice = Z::Expr::NewFunction<Twice>(env.get(), &destroyed);
  ASSERT_NE(twice, nullptr);
  // The program is compiled with one object serving the inner call and run below with another
  // built from the same rows.
  const Z::Expr::FunctionEntry compileTable[] = {{&values, 0}, {twice, 0}};
  ZTest::Compiled compiled = ZTest::CompileText("twice(u8(255)) == 510", env.get(), compileTable, 2);
  ASSERT_EQ(compiled.status, 0u);
  // Run is given the bytes after Prepare has accepted them.
  ASSERT_EQ(Z::Expr::Prepare(compiled.bytes.data(), compiled.bytes.size()), 0u);

  std::vector<StackValue> stack(Z::Expr::kStackSlots);
  StackValue result{};
  // Twice comes first here, so the inner call has to get past its answer of 2 to reach sameValues.
  const Z::Expr::FunctionEntry otherOrder[] = {{twice, 0}, {&sameValues, 0}};
  const Z::Expr::RunContext reordered{nullptr, otherOrder, 2};
  ASSERT_EQ(Z::Expr::Run(stack.data(), stack.size(), compiled.bytes.data(), compiled.bytes.size(), &reordered, &result),
            0u);
  // 2 * 255 + 0 equals 510, so the comparison yields true.
  EXPECT_EQ(result.value, 1u);
  EXPECT_EQ(sameValues.calls.load(), 1u);
  // This object took part in compiling alone, so its call count stays at zero.
  EXPECT_EQ(values.calls.load(), 0u);

  // The inner call is still served, but id 200 is not, and the run ends with 2.
  const Z::Expr::FunctionEntry lacking[] = {{&sameValues, 0}};
  const Z::Expr::RunContext without{nullptr, lacking, 1};
  EXPECT_EQ(Z::Expr::Run(stack.data(), stack.size(), compiled.bytes.data(), compiled.bytes.size(), &without, &result),
            2u);
  EXPECT_EQ(twice->Release(), 0u);
}

TEST(FunctionNames, EachObjectServesItsRunOfIdsWithTheirBounds) {
  // Both ends of the id range are inclusive, and the names are expected in id order. A range
  // without functions, such as 73 to 74, gives an empty list.
  struct Run {
    uint16_t first, last;
    std::vector<std::string> names;
  };
  const Run runs[] = {
      {Z::Expr::kFnIntersect, Z::Expr::kFnIntersectWildcardNoCase,
       {"intersect", "intersect_ci", "intersect_wildmat", "intersect_wildmat_ci"}},
      {Z::Expr::kFnOperationValueCount, Z::Expr::kFnOperationValueUsid,
       {"oprval_count", "oprval", "oprvalpath", "oprvalext", "oprvalusid"}},
      {Z::Expr::kFnProp, Z::Expr::kFnPropChainMatch, {"prop", "prop_exists", "prop_parents_count", "propchainmatch"}},
      {Z::Expr::kFnCastBool, Z::Expr::kFnCastWChar,
       {"bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "char", "wchar"}},
      {Z::Expr::kFnEnv, Z::Expr::kFnEnv, {"env"}},
      {Z::Expr::kFnPath, Z::Expr::kFnVgToDos, {"path", "dos2nt", "nt2dos", "dos2vg", "vg2dos"}},
      {Z::Expr::kFnStaticEnv, Z::Expr::kFnStaticEnv, {"senv"}},
      {73, 74, {}},
  };
  for (const Run& run : runs) {
    std::vector<std::string> names;
    for (const Z::Expr::FunctionName& name : Z::Expr::FunctionNames(run.first, run.last)) names.push_back(name.name);
    EXPECT_EQ(names, run.names) << run.first;
  }

  const auto casts = Z::Expr::FunctionNames(Z::Expr::kFnCastBool, Z::Expr::kFnCastWChar);
  uint16_t id = 0;
  // Starting from 9 shows that ResolveName really writes the bounds of 1.
  uint8_t minimum = 9;
  uint8_t maximum = 9;
  EXPECT_EQ(Z::Expr::ResolveName(casts, "wchar", &id, &minimum, &maximum), 0u);
  EXPECT_EQ(id, Z::Expr::kFnCastWChar);
  EXPECT_EQ(minimum, 1u);
  EXPECT_EQ(maximum, 1u);
  // Lookup is exact: case, a trailing space and a mere prefix all miss, and so does a name that
  // exists outside the given range.
  for (const char* other : {"Int8", "int8 ", "int", "float", "intersect", ""}) {
    EXPECT_EQ(Z::Expr::ResolveName(casts, other, &id, &minimum, &maximum), 2u) << other;
  }
  EXPECT_EQ(Z::Expr::ResolveName(casts, nullptr, &id, &minimum, &maximum), 2u);

  // Three arguments are required (name, operator, value); the start level and the number of levels
  // are optional.
  const Z::Expr::FunctionName* chain = Z::Expr::FindFunction(Z::Expr::kFnPropChainMatch);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->minArguments, 3u);
  EXPECT_EQ(chain->maxArguments, 5u);
  EXPECT_EQ(Z::Expr::FindFunction(Z::Expr::kFnOperationValue)->maxArguments, 2u);
  EXPECT_EQ(Z::Expr::FindFunction(73), nullptr);
}

TEST(AppendCall, WritesTheCallNodeOrAnswers22) {
  NanoEnv env;
  // The program starts without a node array; appending creates and grows it.
  Z::Expr::Program program{env.get(), nullptr, 0, 0};
  // Id and argument count share the node's value word, from which CallId and CallArgumentCount
  // take them back.
  ASSERT_EQ(Z::Expr::AppendCall(&program, 0x1234, 2, 1, 3), 0u);
  ASSERT_EQ(program.count, 1u);
  EXPECT_EQ(program.nodes[0]->opcode, Z::Expr::kOpCall);
  EXPECT_EQ(Z::Expr::CallId(program.nodes[0]->value), 0x1234u);
  EXPECT_EQ(Z::Expr::CallArgumentCount(program.nodes[0]->value), 2u);

  // Zero arguments lie within the bounds 0 and 0, so the 22 comes from the failed allocation.
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Z::ZMem::Heap(Z::ZMem::kNano).heap; });
  EXPECT_EQ(Z::Expr::AppendCall(&program, 1, 0, 0, 0), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(program.count, 1u);
  // A program whose array cannot grow keeps the node out and returns it.
  for (int i = 1; i < 16; ++i) ASSERT_EQ(Z::Expr::AppendCall(&program, 1, 0, 0, 0), 0u);
  // The program now holds 16 nodes. An unchanged block count after the failed append proves that
  // the new node was freed.
  const uint64_t before = env.LiveBlocks();
  Platform::HeapFaults::FailAllocations(1);
  EXPECT_EQ(Z::Expr::AppendCall(&program, 1, 0, 0, 0), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(env.LiveBlocks(), before);
  EXPECT_EQ(program.count, 16u);
  // The nodes and their array are environment blocks, so they go back before env is destroyed.
  Z::Expr::ClearProgram(&program);
}

}  // namespace
