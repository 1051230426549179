/*
 * Checks that message() puts the kind's prefix before the carried text without altering it, empty
 * text included, and that kind() reports which factory built the error.
 */
#include "quorb/error.hpp"

#include <gtest/gtest.h>

namespace quorb {
namespace {

TEST(Error, DisplayPrefixesTheCarriedTextUnchanged) {
  EXPECT_EQ(Error::solve("too few stars").message(), "solve failed: too few stars");
  EXPECT_EQ(Error::solve("").message(), "solve failed: ");
  EXPECT_EQ(Error::catalog("invalid blind index x: truncated index").message(),
            "catalog error: invalid blind index x: truncated index");
  EXPECT_EQ(Error::image("Format error decoding Png").message(),
            "image error: Format error decoding Png");
  EXPECT_EQ(Error::solve("a").kind(), Error::Kind::kSolve);
}

}  // namespace
}  // namespace quorb
