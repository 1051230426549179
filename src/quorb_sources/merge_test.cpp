#include <gtest/gtest.h>

#include "quorb_sources/csv.hpp"

namespace quorb_sources {
namespace {

std::string merge(std::vector<std::string> texts) {
  return merge_csv(std::vector<std::string_view>(texts.begin(), texts.end()));
}

TEST(MergeCsv, RightAscensionWrapsAroundZero) {
  EXPECT_EQ(merge({"ra,dec\n0.000001,10\n", "ra,dec\n359.999999,10\n"}), "ra,dec\n0.000001,10\n");
  EXPECT_EQ(merge({"ra,dec\n359.999999,10\n0.000001,10\n"}), "ra,dec\n359.999999,10\n");
  // A small negative right ascension wraps to exactly 360, the same cell as 0.
  EXPECT_EQ(merge({"ra,dec\n-1e-20,10\n0,10\n"}), "ra,dec\n-1e-20,10\n");
}

TEST(MergeCsv, MatchRadiusAndNeighbouringCellsOnly) {
  EXPECT_EQ(merge({"ra,dec\n10,20\n10,20.000015\n10,20.000009\n"}),
            "ra,dec\n10,20\n10,20.000015\n");
  EXPECT_EQ(merge({"ra,dec\n10,20.000002\n10,20.0000125\n"}),
            "ra,dec\n10,20.000002\n10,20.0000125\n");
  EXPECT_EQ(merge({"ra,dec\n10,89.9\n10.005,89.9\n"}), "ra,dec\n10,89.9\n10.005,89.9\n");
  EXPECT_EQ(merge({"ra,dec\n10.000001,89.9\n10.000011,89.9\n"}), "ra,dec\n10.000001,89.9\n");
}

TEST(MergeCsv, FarOutDeclinations) {
  // Saturated cells and infinite declinations (a NaN distance never matches).
  EXPECT_EQ(merge({"ra,dec\n1,1e300\n1,1e300\n1,0\n1,0.000001\n1,-inf\n1,-inf\n"}),
            "ra,dec\n1,1e300\n1,0\n1,-inf\n1,-inf\n");
}

TEST(MergeCsv, RowsWithoutPositionsByText) {
  EXPECT_EQ(merge({"ra,dec,n\n,1,a\nx,2,b\n", "ra,dec,n\n,1,a\n ,1,a\nx,2,b\n"}),
            "ra,dec,n\n,1,a\nx,2,b\n ,1,a\n");
  // Without both coordinate columns every row is matched by text.
  EXPECT_EQ(merge({"ra,x\n1,2\n1,2\n1,2.0\n"}), "ra,x\n1,2\n1,2.0\n");
  // NaN positions never match.
  EXPECT_EQ(merge({"ra,dec\nnan,1\nnan,1\n"}), "ra,dec\nnan,1\nnan,1\n");
}

TEST(MergeCsv, HeadersAndLineEndings) {
  EXPECT_EQ(merge({}), "");
  EXPECT_EQ(merge({"", "\"ra\", \"dec\"\r\n 1,2 \r\n\r\n", "dec,ra\r\n1,2\r\n3,4\r\n"}),
            "\"ra\", \"dec\"\n 1,2 \n3,4\n");
}

}  // namespace
}  // namespace quorb_sources
