/*
 * Checks that each factory of Error yields its kind's display text, with one case per kind,
 * including the fetch case whose "what" is the client-initialization label rather than a URL. It
 * also checks that the time-out flag given to fetch is reported by timed_out() while the default
 * stays false.
 */
#include "quorb_sources/error.hpp"

#include <gtest/gtest.h>

namespace quorb_sources {
namespace {

TEST(SourcesError, DisplayTexts) {
  const std::pair<Error, std::string> cases[] = {
      {Error::fetch("https://a/x", "Operation timed out", true),
       "failed to fetch https://a/x: Operation timed out"},
      {Error::fetch("HTTP client initialization", "no libcurl"),
       "failed to fetch HTTP client initialization: no libcurl"},
      {Error::http_status("https://a/tap/sync", 404), "https://a/tap/sync returned HTTP 404"},
      {Error::malformed_gaia_answer(), "Gaia TAP chunk response was malformed or truncated"},
      {Error::invalid_cone(),
       "Gaia cone search needs a finite centre, a radius in (0, 90] degrees, and a finite "
       "magnitude limit"},
      {Error::gaia_query("timed out"), "Gaia archive query timed out"},
      {Error::malformed_hipparcos_answer(), "Hipparcos query response was malformed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // Cases 0 and 1 differ in the flag yet follow the same template, so only timed_out() shows it.
  EXPECT_TRUE(cases[0].first.timed_out());
  EXPECT_FALSE(cases[1].first.timed_out());
}

}  // namespace
}  // namespace quorb_sources
