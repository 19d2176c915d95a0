/*
 * Checks that ReadSwitch hands back a member's integer as it is and answers 1 for everything else,
 * a null config included.
 */
#include "hub/ConfigSwitch.h"

#include <gtest/gtest.h>

#include "values/Value.h"

namespace {

TEST(ConfigSwitch, OnlyAnIntegerMemberTurnsASwitch) {
  const struct {
    const char* json;
    // 1 doubles as the default: false yields 1, not 0, so booleans, strings and 0.0 are not
    // converted.
    int64_t expected;
  } cases[] = {
      {R"({"status": 0})", 0},
      {R"({"status": 5})", 5},
      {R"({"status": -1})", -1},
      {R"({"status": true})", 1},
      {R"({"status": false})", 1},
      {R"({"status": "0"})", 1},
      {R"({"status": 0.0})", 1},
      {R"({"status": null})", 1},
      {R"({"other": 0})", 1},
      {R"({"STATUS": 0})", 1},
      {R"([0])", 1},
      {R"(0)", 1},
  };
  for (const auto& c : cases) {
    Z::IValue* config = Z::Value::New();
    ASSERT_EQ(config->ReadJSON(c.json), 0u) << c.json;
    EXPECT_EQ(Z::QB::ReadSwitch(config, "status"), c.expected) << c.json;
    config->Release();
  }
  EXPECT_EQ(Z::QB::ReadSwitch(nullptr, "status"), 1);
}

}  // namespace
