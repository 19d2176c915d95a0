// The props tree: a process's collection and its ancestors', found through "parent." and "*.".
#include "process/Tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/PropsV1.h"

namespace {

// Builds chains of props collections and checks which level a dotted name reaches. Level() creates
// a collection, appends it to the tree and records it, so the order of its calls is the order of
// the tree: index 0 is the process, each later one the next ancestor. Found() turns a lookup into
// plain text that the parameterized cases can compare. The fixture keeps the creation references
// until TearDown.
class TreeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Z::Props::PropsV1* level : owned_) level->Release();
  }

  Z::Props::PropsV1* Level() {
    owned_.push_back(Z::Props::PropsV1::Create());
    // A fatal ASSERT needs a function returning void, so a refused append is only recorded here
    // and the collection is still returned.
    EXPECT_TRUE(tree_.Append(owned_.back()));
    return owned_.back();
  }
  // The text a name finds, "(null)" when nothing.
  std::string Found(const char* name) {
    Z::Props::IProp* prop = tree_.Find(name);
    if (prop == nullptr) return "(null)";
    const Z::Props::View* text = prop->GetString(nullptr, nullptr);
    return text != nullptr ? text->Chars() : "(not a string)";
  }

  Z::Props::Tree tree_;
  std::vector<Z::Props::PropsV1*> owned_;
};

TEST_F(TreeTest, AnEmptyTreeFindsNothing) {
  for (const char* name : {"file.path", "*.file.path", "parent.file.path", ""}) EXPECT_EQ(tree_.Find(name), nullptr);
  EXPECT_EQ(tree_.Count(), 0u);
  EXPECT_EQ(tree_.At(0), nullptr);
}

struct FindCase {
  const char* name;
  const char* found;
};

// The digit in each path, user and top value is the index of its level, so a failed comparison
// shows which level answered instead.
class TreeFindTest : public TreeTest, public ::testing::WithParamInterface<FindCase> {
 protected:
  // Level 0 has a path and the parent's identity; level 1 a path and a user; level 2 a path, a
  // user and a name only it has.
  void SetUp() override {
    Z::Props::PropsV1* process = Level();
    process->SetString("file.path", "p0");
    // Both identity names are really set, so the "(null)" expected for them below comes from the
    // form of the name and not from a missing value.
    process->SetString("parent_puid", "P1");
    process->SetString("parent_pid", "1");
    Z::Props::PropsV1* parent = Level();
    parent->SetString("file.path", "p1");
    parent->SetString("user.sid", "s1");
    parent->SetString("parent_pid", "2");
    Z::Props::PropsV1* grandparent = Level();
    grandparent->SetString("file.path", "p2");
    grandparent->SetString("user.sid", "s2");
    grandparent->SetString("only.top", "t2");
  }
};

TEST_P(TreeFindTest, FindsTheLevelTheNameSelects) { EXPECT_EQ(Found(GetParam().name), GetParam().found); }

// Each "parent." moves the start one level up; a leading "*." then searches from there towards the
// top. "*.user.sid" passes level 0, which has no user, and gives "s1"; "*.parent.parent.user.sid"
// starts at level 2 and gives "s2". Three "parent." steps lead past the last level.
INSTANTIATE_TEST_SUITE_P(
    Names, TreeFindTest,
    ::testing::Values(FindCase{"file.path", "p0"}, FindCase{"parent.file.path", "p1"},
                      FindCase{"parent.parent.file.path", "p2"}, FindCase{"parent.parent.parent.file.path", "(null)"},
                      FindCase{"*.file.path", "p0"}, FindCase{"*.user.sid", "s1"},
                      FindCase{"*.parent.file.path", "p1"}, FindCase{"*.parent.parent.user.sid", "s2"},
                      FindCase{"*.only.top", "t2"}, FindCase{"*.parent.parent.parent.only.top", "(null)"},
                      FindCase{"*.missing", "(null)"},
                      // Plain names that begin with "parent" never reach a level through the tree.
                      FindCase{"parent_pid", "(null)"}, FindCase{"parent_puid", "(null)"},
                      FindCase{"parent.parent_pid", "(null)"}, FindCase{"*.parent_pid", "(null)"},
                      FindCase{"parent.", "(null)"}, FindCase{"parent", "(null)"},
                      FindCase{"*file.path", "(null)"}, FindCase{"*", "(null)"}, FindCase{"", "(null)"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores and wants unique names.
      // "*.file.path", the fifth case, becomes "__file_path_4"; the index keeps apart names that
      // differ only in punctuation.
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name.empty() ? std::string("empty") : name + "_" + std::to_string(info.index);
    });

TEST_F(TreeTest, HoldsAtMost255Levels) {
  for (int i = 0; i < 255; ++i) Level();
  Z::Props::PropsV1* more = Z::Props::PropsV1::Create();
  EXPECT_FALSE(tree_.Append(more));
  more->Release();
  EXPECT_EQ(tree_.Count(), 255u);
  EXPECT_EQ(tree_.At(254), owned_[254]);
  EXPECT_EQ(tree_.At(255), nullptr);
  owned_[254]->SetString("x", "last");
  // Starting at level 0, 254 steps up end at index 254, the last level and the only one with "x".
  std::string name = "*.";
  for (int i = 0; i < 254; ++i) name += "parent.";
  EXPECT_EQ(Found((name + "x").c_str()), "last");
}

}  // namespace
