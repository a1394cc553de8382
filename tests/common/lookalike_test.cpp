/*
 * Runs lookalike_fold and hides_identity_card over texts with stored answers, read from a JSON
 * file in the source tree. Each test loads the file afresh and walks its own list.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/lookalike.h"

using namespace korvane;

namespace {

// The cases the interface's rule is tested against too, so both sides read a text alike.
Json shared_cases() {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/common/lookalike_cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

}  // namespace

TEST(Lookalike, FoldSeesThroughInvisibleCompatibilityAndLookalikeCharacters) {
  Json cases = shared_cases();
  // A missing key reads as null, which is empty too, so a lost list fails here instead of passing
  // with no cases.
  ASSERT_FALSE(cases["fold"].empty());
  for (const auto& c : cases["fold"])
    EXPECT_EQ(lookalike_fold(c["text"].get<std::string>()), c["fold"].get<std::string>()) << c["name"];
}

TEST(Lookalike, IdentityCardNumbersAreSeenInEveryDisguise) {
  Json cases = shared_cases();
  ASSERT_FALSE(cases["card"].empty());
  for (const auto& c : cases["card"])
    EXPECT_EQ(hides_identity_card(c["text"].get<std::string>()), c["card"].get<bool>()) << c["name"];
}
