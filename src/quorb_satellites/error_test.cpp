/*
 * Table-driven checks of the satellite Error type: each factory must yield a fixed kind number and
 * an exact message, and from_download must turn each quorb_download error into one of those kinds
 * with a rebuilt message. Each test walks a local array of cases and compares number() and
 * message() for every entry.
 */
#include "quorb_satellites/error.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "quorb_download/error.hpp"

namespace quorb_satellites {
namespace {

TEST(SatelliteError, MessagesAndKindNumbers) {
  struct Case {
    Error error;
    int number;
    const char* message;
  };
  // Kinds run from 0 to 17; both rate_limited cases share 13, and only a retry-after value adds
  // the parenthesised tail. The first case shows the timestamp text wrapped in quotes, with an
  // inner quote preceded by a backslash.
  const Case cases[] = {
      {Error::invalid_timestamp("a\"b", "why"), 0, "invalid UTC timestamp \"a\\\"b\": why"},
      {Error::invalid_exposure("x"), 1, "invalid single exposure: x"},
      {Error::invalid_observer("x"), 2, "invalid observer location: x"},
      {Error::invalid_track_options("x"), 3, "invalid track options: x"},
      {Error::read("/p", "No such file"), 4, "failed to read /p: No such file"},
      {Error::parse("src", "bad"), 5, "failed to parse satellite elements from src: bad"},
      {Error::no_records("src"), 6, "satellite element source contains no records: src"},
      {Error::propagation("r"), 7, "satellite propagation failed: r"},
      {Error::http_client("c"), 8, "failed to initialize HTTP client: c"},
      {Error::fetch("u", "c"), 9, "failed to fetch u: c"},
      {Error::http_status("u", 503), 10, "u returned HTTP 503"},
      {Error::invalid_mirror_manifest("m", "r"), 11, "invalid satellite mirror manifest from m: r"},
      {Error::mirror_checksum("a", "e", "g"), 12,
       "satellite mirror artifact a failed SHA-256 verification: expected e, got g"},
      {Error::rate_limited("u", 403, std::nullopt), 13,
       "u returned HTTP 403; CelesTrak rate-limits repeated element downloads, so keep reusing "
       "one cache directory"},
      {Error::rate_limited("u", 403, 3600), 13,
       "u returned HTTP 403; CelesTrak rate-limits repeated element downloads, so keep reusing "
       "one cache directory (the server asks to retry after 3600s)"},
      {Error::response_too_large("l", 1024), 14, "l response exceeds the 1024-byte limit"},
      {Error::no_mirror_snapshot("2024-01-01T00:00:00.000000Z"), 15,
       "the Quorb satellite mirror has no snapshot near 2024-01-01T00:00:00.000000Z"},
      {Error::cache_lock("busy"), 16, "satellite cache lock failed: busy"},
      {Error::no_cache_directory(), 17, "no platform cache directory is available"},
  };
  for (const Case& c : cases) {
    // Streaming the expected message onto the failure names the case when only the number differs.
    EXPECT_EQ(c.error.number(), c.number) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(SatelliteError, FromDownloadError) {
  namespace dl = quorb_download;
  // The io case carries a real error code; its expected text is built from io.source(), so it
  // follows whatever description that error gives for the code.
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  const dl::Error io = dl::Error::io("rename", "/cache/x.tle", enoent);
  struct Case {
    dl::Error from;
    int number;
    // A std::string here, unlike the first test, because several expectations are concatenated at
    // run time.
    std::string message;
  };
  // io maps to read (4) naming the path. Size mismatch, missing artifact and missing cache
  // directory all become invalid manifest (11): the first uses the artifact name as the source,
  // and the last two use "quorb-download" with the download error's own message as the reason.
  // Hash mismatch becomes the checksum kind (12).
  const Case cases[] = {
      {io, 4, "failed to read /cache/x.tle: " + io.source()},
      {dl::Error::fetch("https://h/a", "timeout"), 9, "failed to fetch https://h/a: timeout"},
      {dl::Error::http_status("https://h/a", 404), 10, "https://h/a returned HTTP 404"},
      {dl::Error::size_mismatch("snap.tle", 10, 12), 11,
       "invalid satellite mirror manifest from snap.tle: size mismatch: expected 10, got 12"},
      {dl::Error::hash_mismatch("snap.tle", "aa", "bb"), 12,
       "satellite mirror artifact snap.tle failed SHA-256 verification: expected aa, got bb"},
      {dl::Error::missing_artifact("x.bin"), 11,
       "invalid satellite mirror manifest from quorb-download: " +
           dl::Error::missing_artifact("x.bin").message()},
      {dl::Error::cache_directory(), 11,
       "invalid satellite mirror manifest from quorb-download: " +
           dl::Error::cache_directory().message()},
  };
  for (const Case& c : cases) {
    const Error e = Error::from_download(c.from);
    EXPECT_EQ(e.number(), c.number) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

}  // namespace
}  // namespace quorb_satellites
