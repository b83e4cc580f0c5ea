/*
 * Converts profile names to values and back, and takes the process's choice from the environment
 * through the same parser.
 */
#include "bot/index/profile.h"

#include <cstdlib>

#include "bot/logger.h"

namespace quotebot {

trovix::errors::Result<Profile> ParseProfile(std::string_view name) {
  if (name.empty() || name == "standard") return Profile::kStandard;
  if (name == "fr") return Profile::kFrench;
  return trovix::errors::Errorf(
      "unknown profile \"{}\": the allowed values are standard and fr", name);
}

std::string_view ProfileName(Profile profile) {
  return profile == Profile::kFrench ? "fr" : "standard";
}

Profile ProfileFromEnvironment() {
  const char* value = std::getenv(kProfileVariable);
  // An unset variable is read as the empty name, which parses as standard, so only a non-empty
  // unknown name reaches Fatalf.
  auto profile = ParseProfile(value != nullptr ? value : "");
  if (!profile.ok()) {
    log::Fatalf("Could not read {}: {}\n", kProfileVariable,
                profile.status().message());
  }
  return *profile;
}

}  // namespace quotebot
