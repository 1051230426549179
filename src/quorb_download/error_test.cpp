// Display texts and fields of the catalog download error.
#include "quorb_download/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorb_download {
namespace {

// Each case pairs one factory of Error with the exact text that message() must give, and every
// kind appears once. The expected texts assume that ENOENT is 2 and EACCES is 13, as on Linux and
// macOS. The io case shows the format: the context, the path, the system text of the code and then
// "(os error N)".
TEST(DownloadError, EveryKindRendersItsTemplate) {
  // generic_category supplies the portable errno text "No such file or directory", which the io
  // case embeds after the path.
  const std::error_code enoent(ENOENT, std::generic_category());
  const struct {
    Error error;
    std::string text;
  } cases[] = {
      {Error::cache_directory(),
       "could not determine a Quorb cache directory; configure one explicitly"},
      {Error::io("rename", "/c/objects/ab", enoent),
       "rename /c/objects/ab: No such file or directory (os error 2)"},
      {Error::io_described("decompress into", "/c/p.tmp", "zstd frame is truncated"),
       "decompress into /c/p.tmp: zstd frame is truncated"},
      {Error::fetch("http://h/a", "Timeout was reached"),
       "failed to fetch http://h/a: Timeout was reached"},
      {Error::http_status("http://h/manifest.json", 404),
       "http://h/manifest.json returned HTTP 404"},
      {Error::invalid_manifest("unknown dataset \"x\""),
       "catalog bundle manifest is invalid: unknown dataset \"x\""},
      {Error::manifest_json("expected value at line 3 column 7"),
       "catalog bundle manifest is not valid JSON: expected value at line 3 column 7"},
      {Error::offline_manifest("/c/manifests/v4.json"),
       "offline mode requires a cached bundle manifest at /c/manifests/v4.json"},
      {Error::size_mismatch("objects.bin", 12, 10), "objects.bin has 10 bytes; expected 12"},
      {Error::hash_mismatch("objects.bin (zstd transport)", std::string(64, 'a'),
                            std::string(64, 'b')),
       "objects.bin (zstd transport) failed SHA-256 verification: expected " +
           std::string(64, 'a') + ", got " + std::string(64, 'b')},
      {Error::missing_artifact("stars.bin"), "catalog bundle does not contain stars.bin"},
      {Error::background_task("worker stopped"), "background cache task failed: worker stopped"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong template is reported without hiding failures in
  // the cases after it.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The kind numbers are pinned at the first, a middle and the last kind, so inserting, removing or
// reordering a kind breaks this test. The accessors must return the values given to the factory.
TEST(DownloadError, KindsAreNumberedInOrderAndCarryTheirFields) {
  EXPECT_EQ(static_cast<int>(Error::Kind::kCacheDirectory), 0);
  EXPECT_EQ(static_cast<int>(Error::Kind::kOfflineManifest), 6);
  EXPECT_EQ(static_cast<int>(Error::Kind::kBackgroundTask), 10);

  const Error size = Error::size_mismatch("a.bin", 12, 10);
  EXPECT_EQ(size.kind(), Error::Kind::kSizeMismatch);
  EXPECT_EQ(size.subject(), "a.bin");
  // size_mismatch takes the expected size before the actual one. The arguments 12, 10 come back as
  // expected_size 12 and actual_size 10, and the first test renders them as "has 10 bytes;
  // expected 12".
  EXPECT_EQ(size.expected_size(), 12u);
  EXPECT_EQ(size.actual_size(), 10u);

  const Error io =
      Error::io("lock", "/c/locks/x.lock", std::error_code(EACCES, std::generic_category()));
  EXPECT_EQ(io.context(), "lock");
  EXPECT_EQ(io.path(), "/c/locks/x.lock");
  EXPECT_EQ(io.io_code().value(), EACCES);
  // source() is the rendered system text of the stored code, the same text that message() puts
  // after the context and path.
  EXPECT_EQ(io.source(), "Permission denied (os error 13)");

  const Error status = Error::http_status("u", 503);
  EXPECT_EQ(status.url(), "u");
  EXPECT_EQ(status.status(), 503);
}

// The byte 0xFF is never valid in UTF-8. message() must replace it with U+FFFD, encoded as EF BF
// BD, and keep the bytes on both sides.
TEST(DownloadError, PathsThatAreNotUtf8ShowTheReplacementCharacter) {
  // The literal is split so that "b" is not read as a further hex digit of the \xff escape.
  const Error e = Error::io_described("create",
                                      std::filesystem::path("/c/a\xff"
                                                            "b"),
                                      "x");
  EXPECT_EQ(e.message(),
            "create /c/a\xEF\xBF\xBD"
            "b: x");
}

}  // namespace
}  // namespace quorb_download
