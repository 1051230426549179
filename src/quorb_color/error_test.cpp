// The colour error: the text of each kind.
#include "quorb_color/error.hpp"

#include <gtest/gtest.h>

namespace quorb_color {
namespace {

// Each factory fixes the kind, and message() prepends that kind's prefix to the detail. A raster
// error's detail carries over unchanged.
TEST(ColorError, EveryKindDisplaysItsText) {
  const Error composition = Error::color_composition("no channel");
  EXPECT_EQ(composition.kind(), Error::Kind::kColorComposition);
  EXPECT_EQ(composition.message(), "color composition error: no channel");
  const Error image = Error::from_raster(quorb_raster::Error::invalid_image("M"));
  EXPECT_EQ(image.kind(), Error::Kind::kInvalidImage);
  EXPECT_EQ(image.detail(), "M");
  EXPECT_EQ(image.message(), "invalid image: M");
}

}  // namespace
}  // namespace quorb_color
