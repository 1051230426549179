// Distances and basis texts of catalogued nebulae from distance entries.
#include "quorb_parallax/pipeline/catalogued_planes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorb_parallax::pipeline {
namespace {

using quorb::catalog::distances::DistanceRecord;

// Builds a distance record whose note is the "related" argument, leaving every other field at its
// default.
DistanceRecord entry(double d, std::uint8_t basis, std::uint8_t method = 0,
                     std::optional<double> lower = std::nullopt,
                     std::optional<double> upper = std::nullopt,
                     std::optional<std::string_view> related = std::nullopt) {
  DistanceRecord r;
  r.distance = d;
  r.basis = basis;
  r.method = method;
  r.lower = lower;
  r.upper = upper;
  r.first_note = related;
  return r;
}

TEST(CataloguedPlanes, EntryDistancesAndBasisTexts) {
  struct Case {
    DistanceRecord e;
    bool dark;
    std::optional<std::pair<double, std::string>> want;
  };
  using P = std::pair<double, std::string>;
  // Every case is checked against a nebula distance B of 400, so range cases that take in 400 come
  // back as 400.
  const Case cases[] = {
      {entry(450, 0), false, P{450, "measured"}},
      {entry(470, 0, 4), false, P{470, "measured, kinematic"}},
      {entry(380, 0, 0, 300, 500), false, P{400, "its range takes in the nebula's"}},
      {entry(380, 0, 0, 300, 500), true, P{400, "its range takes in the nebula's"}},
      {entry(380, 0, 0, 300, 390), true, P{380, "measured"}},
      // The range takes in the nebula's distance at both ends.
      {entry(380, 0, 0, 300, 400), false, P{400, "its range takes in the nebula's"}},
      {entry(450, 0, 0, 400, 500), false, P{400, "its range takes in the nebula's"}},
      {entry(900, 2), false, std::nullopt},
      {entry(900, 2), true, std::nullopt},
      {entry(900, 2, 0, 300, 500), true, std::nullopt},
      {entry(150, 3), false, std::nullopt},
      {entry(150, 3), true, P{150, "nearby-cloud"}},
      {entry(150, 3, 5), true, P{150, "nearby-cloud, extinction"}},
      {entry(600, 1, 0, std::nullopt, std::nullopt, "cat:ngc:2070"), false,
       P{600, "that of 2070, around it"}},
      {entry(600, 1, 0, std::nullopt, std::nullopt, "Orion A"), false,
       P{600, "that of Orion A, around it"}},
      {entry(600, 1), false, P{600, "contained"}},
      {entry(600, 1, 10), false, P{600, "contained, membership"}},
      {entry(600, 0, 11), false, P{600, "measured"}},
  };
  for (const Case& c : cases) {
    // The streamed distance, basis and method name the failing case, since the cases carry no
    // names of their own.
    EXPECT_EQ(entry_distance(c.e, c.dark, 400.0), c.want)
        << c.e.distance << " basis " << int(c.e.basis) << " method " << int(c.e.method);
  }
}

}  // namespace
}  // namespace quorb_parallax::pipeline
