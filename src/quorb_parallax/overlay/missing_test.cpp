#include "quorb_parallax/overlay/missing.hpp"

#include <gtest/gtest.h>

namespace quorb_parallax::overlay {
namespace {

TEST(MissingGlyphs, NamesEachMissingCharacterOnceInOrder) {
  const auto fonts = quorb_draw::Fonts::load();
  ASSERT_TRUE(fonts.has_value());
  // Cyrillic Я and CJK 中 are outside the faces; white space, controls and Greek are not counted.
  const std::vector<std::string> texts = {"M 42 \xd0\xaf", "\xe4\xb8\xad\t\xce\xb1",
                                          "\xd0\xaf\xe2\x80\x83x\x01"};
  const auto missing = missing_glyphs(*fonts, texts);
  EXPECT_EQ(missing, (std::vector<char32_t>{0x42F, 0x4E2D}));
  EXPECT_EQ(missing_glyphs_warning(missing),
            "the labels' typeface (Inter, Latin and Greek letters) has no \"\xd0\xaf\", "
            "\"\xe4\xb8\xad\"; they are left blank");
  EXPECT_TRUE(missing_glyphs(*fonts, {"NGC 7000 \xc2\xb7 North America"}).empty());
}

}  // namespace
}  // namespace quorb_parallax::overlay
