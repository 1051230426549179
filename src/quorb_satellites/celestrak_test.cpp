// The CelesTrak active set: how long a cached set is reused, against the source's clock.
#include "quorb_satellites/celestrak.hpp"

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_satellites::celestrak {
namespace {

using quorb_base::test_support::TempDir;

// Nothing listens there: a refresh fails at once, and a set that is not fresh is served as the
// stale fallback.
constexpr const char* kUnreachable = "http://127.0.0.1:9";

const std::string kActive =
    R"j([{"OBJECT_NAME":"ISS (ZARYA)","OBJECT_ID":"1998-067A","EPOCH":"2024-03-01T12:00:00",)j"
    R"j("MEAN_MOTION":15.49815308,"ECCENTRICITY":0.0006703,"INCLINATION":51.6416,)j"
    R"j("RA_OF_ASC_NODE":247.4627,"ARG_OF_PERICENTER":130.536,"MEAN_ANOMALY":325.0288,)j"
    R"j("NORAD_CAT_ID":25544,"BSTAR":0.00030571}])j";

TEST(CelesTrakSource, ReusesACachedSetForAtMostTwoHours) {
  TempDir dir;
  constexpr double kRetrieved = 1'700'000'000;
  dir.write("celestrak-active-1700000000.json", kActive);
  // An older set that parses too: the newest one that parses is served, fresh or stale.
  dir.write("celestrak-active-1699990000.json", kActive);
  const struct {
    double age;
    cache::CacheState state;
  } cases[] = {
      {0, cache::CacheState::kFresh},
      {7200, cache::CacheState::kFresh},
      {7200.5, cache::CacheState::kStaleFallback},
      {-300, cache::CacheState::kFresh},  // retrieved in the tolerated clock skew
      {-301, cache::CacheState::kStaleFallback},
  };
  for (const auto& c : cases) {
    CelesTrakSettings settings{dir.path(), kUnreachable};
    settings.clock = [&] { return UtcTimestamp::from_unix_seconds(kRetrieved + c.age); };
    auto source = CelesTrakSource::create(std::move(settings));
    ASSERT_TRUE(source) << source.error().message();
    auto load = source->load_active();
    ASSERT_TRUE(load) << load.error().message();
    EXPECT_EQ(load->cache_state, c.state) << c.age;
    EXPECT_EQ(load->snapshot.retrieved_at, kRetrieved);
    EXPECT_EQ(load->warning.has_value(), c.state == cache::CacheState::kStaleFallback) << c.age;
  }
}

}  // namespace
}  // namespace quorb_satellites::celestrak
