// The program tools that function objects use on a program while it compiles: appending,
// removing and locating the argument values of a call.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/expr/ExprTestSupport.h"

namespace {

using Z::Expr::OpNode;
using Z::Expr::Program;
using ZTest::NanoEnv;

TEST(AppendNode, GrowsTo16ThenDoublesWithNewPlacesCleared) {
  NanoEnv env;
  Program program{env.get(), nullptr, 0, 0};
  std::vector<uint64_t> capacities;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Z::Expr::AppendNode(&program, Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpInt64, i)), 0u);
    if (capacities.empty() || capacities.back() != program.capacity) capacities.push_back(program.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint64_t>{16, 32, 64}));
  for (uint64_t i = 40; i < 64; ++i) EXPECT_EQ(program.nodes[i], nullptr);

  Z::Expr::RemoveLastNode(&program);
  EXPECT_EQ(program.count, 39u);
  EXPECT_EQ(program.nodes[39], nullptr);
  EXPECT_EQ(program.nodes[38]->value, 38u);
  Z::Expr::ClearProgram(&program);
  EXPECT_EQ(program.count + program.capacity, 0u);
  EXPECT_EQ(program.nodes, nullptr);
  Z::Expr::RemoveLastNode(&program);  // nothing to remove
}

TEST(AppendNode, AnArrayThatCannotGrowLeavesTheProgramAsItWas) {
  NanoEnv env;
  Program program{env.get(), nullptr, 0, 0};
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Z::Expr::AppendNode(&program, Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpBool, 1)), 0u);
  }
  OpNode** before = program.nodes;
  OpNode* node = Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpBool, 0);
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Z::ZMem::Heap(Z::ZMem::kNano).heap; });
  EXPECT_EQ(Z::Expr::AppendNode(&program, node), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(program.count, 16u);
  EXPECT_EQ(program.capacity, 16u);
  EXPECT_EQ(program.nodes, before);
  Z::Expr::FreeNode(env.get(), node);
  Z::Expr::ClearProgram(&program);
}

// The roots LocateArguments finds at the end of the program of a text, or its status.
struct LocateCase {
  const char* text;
  uint64_t n;
  uint32_t status;
  std::vector<uint64_t> roots;
};

TEST(LocateArguments, FindsTheRootsOfTheLastValuesOrSaysWhyNot) {
  const LocateCase cases[] = {
      // The values of "f(1, 2 + 3)" before its call node: 1, 2, 3, + at 0 to 3.
      {"1 (2 + 3)", 2, 0, {3, 0}},
      {"1 (2 + 3)", 1, 0, {3}},
      {"1 (2 + 3)", 3, 23, {}},
      // A skip inside a value cannot be stepped over: 1, 2, and-skip, 3, &&.
      {"1 (2 && 3)", 2, 23, {}},
      {"1 (2 && 3)", 1, 0, {4}},
      {"f(1, 2) (-3) f()", 3, 0, {5, 4, 2}},
      {"!~-1", 1, 0, {3}},
      {"1 [1, 2] \"s\"", 3, 0, {2, 1, 0}},
      // A value may be stepped over when it is 8 levels deep, not 9 (the root is level 1).
      {"1 (-------1)", 2, 0, {8, 0}},
      {"1 (--------1)", 2, 23, {}},
      {"1 (--------1)", 1, 0, {9}},
      {"", 1, 3, {}},
      {"1", 0, 0, {}},
  };
  for (const LocateCase& c : cases) {
    NanoEnv env;
    Program program{env.get(), nullptr, 0, 0};
    ASSERT_EQ(ZTest::ParseText(c.text, &program), 0u) << c.text;
    std::vector<uint64_t> roots(c.n, 99);
    EXPECT_EQ(Z::Expr::LocateArguments(&program, c.n, roots.data()), c.status) << c.text << " n=" << c.n;
    if (c.status == 0) {
      EXPECT_EQ(roots, c.roots) << c.text << " n=" << c.n;
    }
    Z::Expr::ClearProgram(&program);
  }
}

TEST(LocateArguments, NodesOutsideValuesAreNotValues) {
  NanoEnv env;
  Program program{env.get(), nullptr, 0, 0};
  for (uint32_t opcode : {uint32_t{Z::Expr::kOpNop}, uint32_t{Z::Expr::kOpAndSkip}}) {
    ASSERT_EQ(Z::Expr::AppendNode(&program, Z::Expr::NewNode(env.get(), opcode, 0)), 0u);
    uint64_t root = 0;
    EXPECT_EQ(Z::Expr::LocateArguments(&program, 1, &root), 23u) << opcode;
  }
  // A call counts as many values as its argument count says.
  OpNode* call = Z::Expr::NewNode(env.get(), Z::Expr::kOpCall, 0);
  call->value = Z::Expr::CallValue(1, 3, 0, 3);
  ASSERT_EQ(Z::Expr::AppendNode(&program, call), 0u);
  uint64_t roots[2] = {};
  EXPECT_EQ(Z::Expr::LocateArguments(&program, 2, roots), 23u);
  Z::Expr::ClearProgram(&program);
}

}  // namespace
