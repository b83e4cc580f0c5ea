/*
 * Runs a table of names through ParseProfile, checking the value or the exact error text, and that
 * accepted names survive a round trip.
 */
#include "bot/index/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace quotebot {
namespace {

TEST(ParseProfileTest, ReadsTheAllowedNamesAndRefusesOthers) {
  struct Case {
    const char* name;
    bool ok;
    // Read only when `ok` is true; in refused rows it is a filler.
    Profile want;
  };
  const Case cases[] = {
      {"", true, Profile::kStandard},  // an unset setting
      {"standard", true, Profile::kStandard},
      {"fr", true, Profile::kFrench},
      {"FR", false, Profile::kStandard},
      {"fr ", false, Profile::kStandard},
      {"french", false, Profile::kStandard},
      {"standard,fr", false, Profile::kStandard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = ParseProfile(c.name);
    ASSERT_EQ(profile.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*profile, c.want);
      // The empty name comes back as "standard", so the round trip compares profiles, not
      // spellings.
      EXPECT_EQ(ParseProfile(ProfileName(*profile)).value(), *profile);
    } else {
      EXPECT_EQ(profile.status().message(),
                "unknown profile \"" + std::string(c.name) +
                    "\": the allowed values are standard and fr");
    }
  }
}

}  // namespace
}  // namespace quotebot
