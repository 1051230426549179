// The provider cascade: which instants count as recent, against the cascade's clock.
#include "quorb_satellites/resolver.hpp"

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_satellites::resolver {
namespace {

using quorb_base::test_support::TempDir;

// Nothing listens there: every provider fails at once, and its address shows which one ran.
constexpr const char* kUnreachable = "http://127.0.0.1:9";

// Each case sets the instant to kNow minus age and checks only which provider's address the
// failure names, so no network answer is needed.
TEST(OrbitalCatalogSource, InstantsUpToSevenDaysOldAreRecent) {
  TempDir dir;
  auto celestrak = celestrak::CelesTrakSource::create({dir.path(), kUnreachable});
  auto mirror =
      mirror::QuorbMirrorSource::create({dir.path(), std::string(kUnreachable) + "/satellites/v1"});
  auto satchecker = history::SatCheckerSource::create(
      {dir.path(), std::string(kUnreachable) + "/tools/tles-at-epoch/"});
  ASSERT_TRUE(celestrak && mirror && satchecker);
  constexpr double kNow = 1'700'000'000;
  OrbitalCatalogSource source{std::move(*celestrak), std::move(*mirror), std::move(*satchecker)};
  // A fixed clock makes each instant's age exact, whatever the time the run happens.
  source.clock = [] { return UtcTimestamp::from_unix_seconds(kNow); };
  const std::string recent = "failed to fetch " + std::string(kUnreachable) + "/NORAD/";
  const std::string historical = "failed to fetch " + std::string(kUnreachable) + "/tools/";
  // Age 604800 is exactly the limit and stays recent, because only strictly older instants are
  // historical; 0.001 s more takes the historical path, whose final error names the /tools/
  // address. A negative age is an instant in the future and counts as recent.
  const struct {
    double age;
    const std::string& error_start;
  } cases[] = {
      {0, recent},
      {-3600, recent},  // the future
      {604'800, recent},
      {604'800.001, historical},
  };
  for (const auto& c : cases) {
    auto t = UtcTimestamp::from_unix_seconds(kNow - c.age);
    ASSERT_TRUE(t);
    auto load = source.load_at(*t);
    ASSERT_FALSE(load) << c.age;
    EXPECT_TRUE(load.error().message().starts_with(c.error_start))
        << c.age << ": " << load.error().message();
  }
}

}  // namespace
}  // namespace quorb_satellites::resolver
