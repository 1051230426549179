/*
 * Checks that os_error_text gives strerror's description followed by the number, for a bare int,
 * for codes of either category, and for an unknown number.
 */
#include "quorb_base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorb_base {
namespace {

TEST(OsErrorText, DescriptionThenNumberWhateverTheCategory) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::generic_category())),
            "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::error_code(EPIPE, std::system_category())),
            "Broken pipe (os error 32)");
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

}  // namespace
}  // namespace quorb_base
