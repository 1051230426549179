// GoogleTest checks for std::expected results that name the expected error by its message.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorb_base::test_support {

/// The display text of an error: its message(), or the error itself when it is text.
template <typename E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message(); })
    return std::string(error.message());
  else
    return std::string(error);
}

/// "ok" for a value, else the error's message: one string to compare in tables of cases.
template <typename R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : error_text(result.error());
}

/// Passes when `result` failed with exactly `message`.
template <typename R>
::testing::AssertionResult is_error(const char* result_text, const char*, const R& result,
                                    std::string_view message) {
  if (result)
    return ::testing::AssertionFailure()
           << result_text << " succeeded; expected the error \"" << message << "\"";
  const std::string got = error_text(result.error());
  if (got == message) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << result_text << " failed with \"" << got << "\"; expected \"" << message << "\"";
}

/// Passes when `result` holds a value; a failure shows the error's message.
template <typename R>
::testing::AssertionResult is_ok(const char* result_text, const R& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << result_text << " failed with \"" << error_text(result.error()) << "\"";
}

/// For fixture builders: throws a std::runtime_error with the error's message when `result`
/// failed, so the test fails with that text (GoogleTest reports the exception) instead of
/// reading a value that is not there.
template <typename R>
R& require(R& result) {
  if (!result) throw std::runtime_error(error_text(result.error()));
  return result;
}

/// The value of a successful `result`; throws as require() does otherwise.
template <typename R>
auto take_value(R&& result) {
  require(result);
  return std::move(*result);
}

}  // namespace quorb_base::test_support

/// Checks that the std::expected `result` failed with exactly the text `message`.
#define EXPECT_ERROR(result, message) \
  EXPECT_PRED_FORMAT2(::quorb_base::test_support::is_error, result, message)
#define ASSERT_ERROR(result, message) \
  ASSERT_PRED_FORMAT2(::quorb_base::test_support::is_error, result, message)
/// Checks that the std::expected `result` holds a value, showing the error's message if not.
#define EXPECT_OK(result) EXPECT_PRED_FORMAT1(::quorb_base::test_support::is_ok, result)
#define ASSERT_OK(result) ASSERT_PRED_FORMAT1(::quorb_base::test_support::is_ok, result)
