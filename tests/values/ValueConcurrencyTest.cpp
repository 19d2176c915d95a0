#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sdk/ObjectBlock.h"
#include "support/Latch.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"
#include "values/ValueTestSupport.h"

namespace {

using Z::IValue;
using ZTest::Held;

constexpr int kThreads = 8;

// Runs `body(thread index)` on kThreads threads that start together.
template <typename Body>
void RunTogether(Body body) {
  TestSupport::Barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(ValueConcurrency, ThreadsShareReferencesAndOneWriterOverAnUnchangedTree) {
  Held tree;
  for (int i = 0; i < 50; ++i) tree->Member(("k" + std::to_string(i)).c_str())->AddElement(-1)->SetInt(i);
  const std::string expected = ZTest::WriteText(tree.get());
  IValue* shared = tree->Member("k7");
  std::vector<int> mismatches(kThreads, 0);
  RunTogether([&](int t) {
    for (int round = 0; round < 200; ++round) {
      shared->AddRef();
      ZTest::TextTarget target;
      if (Z::JSONValueWriter::WriteTo(tree.get(), target, 0) != 0 || target.text != expected) ++mismatches[t];
      if (shared->Element(0)->GetInt(-1) != 7) ++mismatches[t];
      shared->Release();
    }
  });
  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_EQ(shared->AddRef(), 2u);
  shared->Release();
}

TEST(ValueConcurrency, ThreadsBuildAndDropDeepTreesOfTheirOwn) {
  const int32_t before = Z::LiveObjectBytes();
  std::vector<int> failures(kThreads, 0);
  RunTogether([&](int t) {
    for (int round = 0; round < 5; ++round) {
      Held root;
      IValue* v = root.get();
      for (int i = 0; i < 20000; ++i) v = (i % 2 == 0) ? v->AddElement(-1) : v->Member("m");
      v->SetInt(t);
      Held copy;
      if (copy->CopyFrom(root.get()) != 0 || !Z::Value::Equal(copy.get(), root.get())) ++failures[t];
      // The invalid value is shared by every thread and never changes.
      if (!root->Invalid()->IsInvalid() || root->Invalid()->Release() != 0) ++failures[t];
    }
  });
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(Z::LiveObjectBytes(), before);
}

}  // namespace
