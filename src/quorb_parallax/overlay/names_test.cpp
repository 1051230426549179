/*
 * Checks the identifier classes against spellings with and without spacing, in mixed case and with
 * non-ASCII white space. It also shows how a short prefix such as "B" or "Ced" rejects longer
 * words that merely begin with it.
 */
#include "quorb_parallax/overlay/names.hpp"

#include <gtest/gtest.h>

namespace quorb_parallax::overlay {
namespace {

TEST(NameClasses, DocumentedIdentifiers) {
  EXPECT_TRUE(numbered("M 31", "M"));
  EXPECT_TRUE(numbered("M31", "M"));
  EXPECT_TRUE(numbered("m31", "M"));
  EXPECT_FALSE(numbered("Mel 111", "M"));
  EXPECT_TRUE(numbered("NGC7000A", "NGC"));
  EXPECT_TRUE(
      numbered("IC\xc2\xa0"
               "434",
               "IC"));  // no-break space is white space
  EXPECT_TRUE(numbered("B 33", "B"));
  // "Barnard" starts with B but is followed by a letter, not white space and a digit, so
  // numbered() rejects it.
  EXPECT_FALSE(numbered("Barnard 33", "B"));
  EXPECT_TRUE(sharpless("Sh2-155"));
  EXPECT_TRUE(sharpless("Sh 2-155"));
  EXPECT_TRUE(sharpless("SH2 101"));
  EXPECT_TRUE(sharpless("sh 2 155"));
  EXPECT_FALSE(sharpless("Sh2155"));
  EXPECT_TRUE(word("Abell 426", "Abell"));
  EXPECT_TRUE(word("Ced", "Ced"));
  EXPECT_FALSE(word("Abellx", "Abell"));
  // word() needs white space or the end of the text right after the prefix, so "Cederblad" is not
  // the word "Ced".
  EXPECT_FALSE(word("Cederblad 214", "Ced"));
  EXPECT_TRUE(word("cederblad 214", "Cederblad"));
  EXPECT_EQ(trim_white_space("\t M 31 \xe2\x80\x83"), "M 31");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace quorb_parallax::overlay
