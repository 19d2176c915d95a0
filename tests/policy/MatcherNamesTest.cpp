#include "policy/MatcherNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Z::Policy::MatcherNames;

// Rules of one matcher share its text; names no rule holds any more leave the table as it grows,
// and those still held stay what they were.
TEST(MatcherNames, OneTextForEachHeldNameAndNoneKeptForNamesNobodyHolds) {
  MatcherNames names;
  const MatcherNames::Name props = names.Intern("Z.Policy.ExprPropsRuleProcessMatcher");
  const MatcherNames::Name start = names.Intern("Z.Policy.ExprStartRuleProcessMatcher");
  EXPECT_EQ(names.Intern("Z.Policy.ExprPropsRuleProcessMatcher").get(), props.get());
  EXPECT_NE(start.get(), props.get());
  EXPECT_EQ(*props, "Z.Policy.ExprPropsRuleProcessMatcher");
  const MatcherNames::Name none = names.Intern(nullptr);
  EXPECT_EQ(*none, "");

  {
    std::vector<MatcherNames::Name> held;
    for (int i = 0; i < 100; ++i) held.push_back(names.Intern(("Z.Test.M" + std::to_string(i)).c_str()));
    EXPECT_EQ(names.Count(), 103u) << "all held";
    EXPECT_EQ(names.Intern("Z.Test.M42").get(), held[42].get());
  }
  for (int i = 0; i < 100; ++i) (void)names.Intern(("Z.Test.N" + std::to_string(i)).c_str());
  EXPECT_LE(names.Count(), 16u);
  EXPECT_EQ(names.Intern("Z.Policy.ExprPropsRuleProcessMatcher").get(), props.get());
  EXPECT_EQ(names.Intern("Z.Policy.ExprStartRuleProcessMatcher").get(), start.get());
  EXPECT_EQ(*names.Intern("Z.Test.M42"), "Z.Test.M42");
}

}  // namespace
