// Download primitives that need no server: size test, rename and names.
#include "quorb_download/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_download::bundle {
namespace {

namespace fs = std::filesystem;
namespace http = quorb_http;
using quorb_base::test_support::TempDir;

// A directory is given its own st_size, so only the regular-file test rejects it. A path below a
// regular file must return its ENOTDIR as an error, not as false.
TEST(Bundle, SizeMatches) {
  TempDir dir;
  const fs::path file = dir.write("f.bin", "12345");
  EXPECT_EQ(size_matches(file, 5), true);
  EXPECT_EQ(size_matches(file, 4), false);
  EXPECT_EQ(size_matches(dir / "missing", 5), false);
  fs::create_directory(dir / "d");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(size_matches(dir / "d", static_cast<std::uint64_t>(st.st_size)), false);
  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(size_matches(dir / "link", 5), true);
  auto below_file = size_matches(file / "x", 1);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message(),
            "read metadata for " + (file / "x").string() + ": Not a directory (os error 20)");
}

TEST(Bundle, ReplaceFile) {
  TempDir dir;
  const fs::path from = dir.write("from", "new");
  const fs::path to = dir.write("to", "old content");
  // A size of 3 afterwards shows that the new content replaced the longer old file.
  ASSERT_TRUE(replace_file(from, to));
  EXPECT_EQ(fs::file_size(to), 3u);
  EXPECT_FALSE(fs::exists(from));
  auto missing = replace_file(dir / "gone", to);
  ASSERT_FALSE(missing);
  // The failure message names the missing source, not the destination.
  EXPECT_EQ(missing.error().message(),
            "rename " + (dir / "gone").string() + ": No such file or directory (os error 2)");
}

// Two takes in a row on one thread differ by one, because nothing else in this test touches the
// counter in between.
TEST(Bundle, TempSequenceCountsUpByOne) {
  const std::uint64_t a = TEMP_SEQUENCE.fetch_add(1);
  const std::uint64_t b = TEMP_SEQUENCE.fetch_add(1);
  EXPECT_EQ(b, a + 1);
}

// The test relies on nothing answering on port 9 of the loopback address, so no response head
// arrives. The zero digest and one-byte size are never compared, and the temporary file is never
// created because only on_head opens it.
TEST(Bundle, UnreachableServerIsAFetchError) {
  TempDir dir;
  http::ClientSettings settings;
  settings.allow_http = true;
  auto client = http::Client::create(settings);
  ASSERT_TRUE(client);
  const std::string url = "http://127.0.0.1:9/a.bin";
  DownloadTarget target{"a.bin", url, std::string(64, '0'), 1, std::nullopt};
  auto r = stream_to_temp(*client, target, dir / "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::kFetch);
  EXPECT_TRUE(r.error().message().starts_with("failed to fetch " + url + ": "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "t"));

  // Without an explicit http setting only https is spoken.
  auto https_only = http::Client::create({});
  ASSERT_TRUE(https_only);
  // The client was created without allow_http, so the plain http address is refused. The failure
  // still surfaces as Fetch.
  auto refused = stream_to_temp(*https_only, target, dir / "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::kFetch);
}

}  // namespace
}  // namespace quorb_download::bundle
