/*
 * Runs eight threads at once over value trees to check reference counts, reading and memory
 * return. One test shares an unchanged tree, one gives each thread deep trees of its own, and one
 * has threads drop pieces of a single parsed document. The threads record failures in a shared
 * checks object, whose summary is compared with an empty text after they have finished. Two tests
 * also compare live object bytes before and after.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ObjectBlock.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"
#include "tests/values/ValueTestSupport.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace {

using Z::IValue;
using ZTest::Held;

constexpr int kThreads = 8;

TEST(ValueConcurrency, ThreadsShareReferencesAndOneWriterOverAnUnchangedTree) {
  Held tree;
  // Each member holds an array of one number, so k7 is [7].
  for (int i = 0; i < 50; ++i) tree->Member(("k" + std::to_string(i)).c_str())->AddElement(-1)->SetInt(i);
  const std::string expected = ZTest::WriteText(tree.get());
  IValue* shared = tree->Member("k7");
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int) {
    for (int round = 0; round < 200; ++round) {
      shared->AddRef();
      ZTest::TextTarget target;
      checks.Check(Z::JSONValueWriter::WriteTo(tree.get(), target, 0) == 0, "WriteTo");
      checks.Check(target.text == expected, "the written text is the tree's");
      checks.Check(shared->Element(0)->GetInt(-1) == 7, "a shared member reads");
      shared->Release();
    }
  });
  EXPECT_EQ(checks.Summary(), "");
  // The tree's own reference and this one make 2, which shows that the threads' 8 * 200 pairs of
  // AddRef and Release balanced.
  EXPECT_EQ(shared->AddRef(), 2u);
  shared->Release();
}

TEST(ValueConcurrency, ThreadsBuildAndDropDeepTreesOfTheirOwn) {
  const int32_t before = Z::LiveObjectBytes();
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int round = 0; round < 5; ++round) {
      Held root;
      IValue* v = root.get();
      // Arrays and objects alternate for 20000 levels, deep enough that copying, comparing or
      // dropping by recursion could exhaust a thread's stack.
      for (int i = 0; i < 20000; ++i) v = (i % 2 == 0) ? v->AddElement(-1) : v->Member("m");
      v->SetInt(t);
      Held copy;
      checks.Check(copy->CopyFrom(root.get()) == 0, "CopyFrom");
      checks.Check(Z::Value::Equal(copy.get(), root.get()), "the copy equals the tree");
      // The invalid value is shared by every thread and never changes.
      checks.Check(root->Invalid()->IsInvalid(), "the invalid value stays invalid");
      checks.Check(root->Invalid()->Release() == 0, "the invalid value keeps no count");
    }
  });
  EXPECT_EQ(checks.Summary(), "");
  EXPECT_EQ(Z::LiveObjectBytes(), before);
}

// Parts of one read document, its slabs shared, are dropped by many threads at once while
// the document goes on another: each slab goes back exactly once, after its last piece.
TEST(ValueConcurrency, ThreadsDropPartsOfOneReadDocument) {
  const int32_t before = Z::LiveObjectBytes();
  std::string text = "[";
  for (int i = 0; i < kThreads * 200; ++i) {
    text += (i ? ", " : "") + std::string("{\"name\": \"part number ") + std::to_string(i) +
            "\", \"a longer member name\": [1, 2, {\"x\": null}]}";
  }
  text += "]";
  for (int round = 0; round < 3; ++round) {
    IValue* document = Z::Value::New();
    ASSERT_EQ(document->ReadJSON(text.c_str()), 0u);
    std::vector<IValue*> parts;
    for (int i = 0; i < document->ArrayCount(); ++i) {
      parts.push_back(document->Element(i));
      // The references are taken before the threads start, since thread 0 may drop the document
      // before the others reach their parts.
      parts.back()->AddRef();
    }
    TestSupport::FailedChecks checks;
    TestSupport::RunTogether(kThreads, [&](int t) {
      if (t == 0) {
        document->Release();
        return;
      }
      // Threads 1 to 7 step by 7 from their own start: thread 1 takes parts 0, 7, 14 and thread 2
      // takes 1, 8, 15, so each part is released once.
      for (size_t i = static_cast<size_t>(t - 1); i < parts.size(); i += kThreads - 1) {
        checks.Check(parts[i]->Member("a longer member name")->ArrayCount() == 3, "a part reads whole");
        parts[i]->Release();
      }
    });
    EXPECT_EQ(checks.Summary(), "");
  }
  EXPECT_EQ(Z::LiveObjectBytes(), before);
}

}  // namespace
