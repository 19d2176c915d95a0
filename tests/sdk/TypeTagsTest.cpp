#include "sdk/TypeTags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/PropTypes.h"

namespace {

using Z::Props::TypeTags;

std::vector<std::string> Tags() {
  std::vector<std::string> tags;
  for (const CX::String& tag : TypeTags()) tags.emplace_back(tag.c_str(), tag.size());
  return tags;
}

// Stored documents carry these texts, so each must stay exactly as it is, at its code.
TEST(TypeTags, OneTagPerTypeCodeInCodeOrderAndTheMarkIsOneStar) {
  EXPECT_EQ(Tags(), (std::vector<std::string>{
                        "invalid:", "bool:",   "i8:",    "u8:",     "i16:",    "u16:",    "i32:",
                        "u32:",     "i64:",    "u64:",   "f32:",    "f64:",    "chr:",    "wchr:",
                        "str:",     "wstr:",   "bin:",   "bool[]:", "i8[]:",   "u8[]:",   "i16[]:",
                        "u16[]:",   "i32[]:",  "u32[]:", "i64[]:",  "u64[]:",  "f32[]:",  "f64[]:",
                        "chr[]:",   "wchr[]:", "str[]:", "wstr[]:", "bin[]:"}));
  EXPECT_EQ(TypeTags().size(), Z::Props::kTypeTagCount);
  EXPECT_EQ(TypeTags().size(), Z::Props::kTypeLast + 1);
  EXPECT_EQ(TypeTags()[Z::Props::kTypeBlob], "bin:");
  EXPECT_EQ(TypeTags()[Z::Props::kTypeBoolArray], "bool[]:");
  EXPECT_EQ(TypeTags()[Z::Props::kTypeBlobArray], "bin[]:");
  EXPECT_EQ(Z::Props::UnflaggedMark(), "*");
}

// A reader takes the first tag in code order that a text starts with; that is only right when
// no tag begins another ("i8:" must never be read out of "i8[]:").
TEST(TypeTags, NoTagBeginsAnother) {
  const std::vector<std::string> tags = Tags();
  for (size_t a = 0; a < tags.size(); ++a) {
    EXPECT_EQ(tags[a].back(), ':') << tags[a];
    for (size_t b = 0; b < tags.size(); ++b) {
      if (a == b) continue;
      EXPECT_NE(tags[b].rfind(tags[a], 0), 0u) << tags[a] << " begins " << tags[b];
    }
  }
}

}  // namespace
