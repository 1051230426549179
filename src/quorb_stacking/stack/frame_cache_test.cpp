/*
 * Tests the frame cache through its public interface: each test builds a cache in a fresh
 * temporary directory, writes through keep, stage, commit or write_values, then checks the raw
 * bytes on disk, the slot states, and what read, samples and read_band give back. Together the
 * tests pin the header layout and byte order, the handling of negative zeros, which slot states
 * license which files, chunked band reading, concurrent staging with later commit, and the
 * directory's name, base, permissions and removal. Tests that change the working directory or
 * TMPDIR put them back before their assertions on the results.
 */
#include "quorb_stacking/stack/frame_cache.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

// With no values given, sample i is i × 0.5, so later checks can predict a value from its
// position: sample 5 reads back as 2.5, and the first sample of row 1 of a w×3 image is w × 3 ×
// 0.5. The create result is dereferenced directly, so w × h × c must equal the value count when
// values are given.
quorb_raster::LinearImage img(std::size_t w, std::size_t h, std::size_t c,
                              std::vector<float> v = {}) {
  if (v.empty()) {
    v.resize(w * h * c);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f;
  }
  return *quorb_raster::LinearImage::create(w, h, c, std::move(v));
}

std::unique_ptr<FrameCache> cache_in(const TempDir& dir, std::size_t count,
                                     std::optional<normalization::BackgroundSamples> layout = {}) {
  // Passing the TempDir as scratch directory gives the dot-prefixed name inside it, so every cache
  // these tests create lives under a directory the test removes.
  auto c = FrameCache::create(dir.path(), count, std::move(layout));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The whole file as bytes, so header words and sign bits can be checked without going through the
// cache's own reader.
std::vector<unsigned char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FrameCache, FileLayoutAndSignedZeros) {
  TempDir dir;
  auto cache = cache_in(dir, 2);
  EXPECT_TRUE(cache->directory().filename().string().starts_with(".quorb-reintegrate-"));
  // A NaN with a payload shows that values are written bit for bit; only negative zero is
  // rewritten.
  const float nan_bits = std::bit_cast<float>(0x7fc01234u);
  cache->keep(0, img(3, 2, 1, {-0.0f, 1.0f, nan_bits, 2.0f, -0.0f, 3.0f}), std::nullopt, false);
  const auto b = bytes_of(cache->frame_path(0));
  // Three u64 header words (24 bytes) plus 3 × 2 × 1 floats (24 bytes) make 48; with little-endian
  // words the low byte of width, height and channels sits at offsets 0, 8 and 16.
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[8], 2);
  EXPECT_EQ(b[16], 1);
  auto back = FrameCache::read(cache->frame_path(0), {});
  ASSERT_TRUE(back);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->samples()[0]), 0u);  // -0.0 written as +0.0
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->samples()[2]), 0x7fc01234u);
  // With keep_signed_zeros set, the sign bit survives as 0x80000000.
  cache->keep(1, img(3, 2, 1, {-0.0f, 1, 2, 3, 4, 5}), std::nullopt, true);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(FrameCache::read(cache->frame_path(1), {})->samples()[0]),
            0x80000000u);
  EXPECT_EQ(cache->slot(0), CacheSlot::kKept);

  // Background samples are written without negative zeros, whatever the frame keeps.
  const auto layout = normalization::BackgroundSamples::plan(3, 2, 1, 4);
  auto with_layout = cache_in(dir, 1, layout);
  std::vector<float> samples(layout.total(), -0.0f);
  // The frame file here keeps its negative zero while every kept background sample reads back as
  // +0.0, and the slot records that samples were kept.
  with_layout->keep(0, img(3, 2, 1, {-0.0f, 1, 2, 3, 4, 5}), samples, true);
  ASSERT_EQ(with_layout->slot(0), CacheSlot::kKeptWithSamples);
  EXPECT_EQ(
      std::bit_cast<std::uint32_t>(FrameCache::read(with_layout->frame_path(0), {})->samples()[0]),
      0x80000000u);
  const std::optional<std::vector<float>> kept = with_layout->samples(0);
  ASSERT_TRUE(kept);
  for (float v : *kept) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
  const auto staged = with_layout->stage(img(3, 2, 1), samples, true);
  ASSERT_TRUE(staged && staged->samples());
  const auto staged_bytes = bytes_of(*staged->samples());
  // A samples file is one u64 count (8 bytes) plus 4 bytes per sample; every byte after the count
  // being zero means every sample was written as +0.0.
  ASSERT_EQ(staged_bytes.size(), 8 + 4 * samples.size());
  for (std::size_t i = 8; i < staged_bytes.size(); ++i) EXPECT_EQ(staged_bytes[i], 0) << i;
}

TEST(FrameCache, DamagedFilesReadAsNothingAndBandsFailWithTheShapeMessage) {
  TempDir dir;
  auto cache = cache_in(dir, 1);
  cache->keep(0, img(4, 3, 1), std::nullopt, false);
  const fs::path p = cache->frame_path(0);
  std::vector<float> out(4 * 3);
  EXPECT_OK(cache->read_band(0, 4, 3, 1, 0, out, {}));
  // Sample 5 of the filled 4×3 image is 5 × 0.5.
  EXPECT_EQ(out[5], 2.5f);
  const std::string shape = "stacking error: cannot read admitted frame 1 back from " + p.string() +
                            ": it does not match the stack's shape";
  // Five floats are not a whole number of 4-sample rows.
  std::vector<float> ragged(5);
  EXPECT_ERROR(cache->read_band(0, 4, 3, 1, 0, ragged, {}), shape);
  // Two rows from row 2 would need row 3 of a 3-row frame.
  std::vector<float> past(8);
  EXPECT_ERROR(cache->read_band(0, 4, 3, 1, 2, past, {}), shape);
  // The header says one channel, so asking for three fails the shape check.
  EXPECT_ERROR(cache->read_band(0, 4, 3, 3, 0, out, {}), shape);
  std::ofstream(p, std::ios::binary | std::ios::app).put('x');  // one byte too long
  EXPECT_FALSE(FrameCache::read(p, {}));
  EXPECT_ERROR(cache->read_band(0, 4, 3, 1, 0, out, {}), shape);
  // Header (24) plus 12 floats (48) less one byte: 71 bytes.
  fs::resize_file(p, 24 + 4 * 12 - 1);  // one byte short
  EXPECT_FALSE(FrameCache::read(p, {}));
  // A header that says two channels: the image constructor refuses it.
  const std::uint64_t header[3] = {2, 3, 2};
  std::vector<float> twelve(12, 1.0f);
  fs::remove(p);
  ASSERT_OK(FrameCache::write_values(p, header, twelve, false));
  EXPECT_FALSE(FrameCache::read(p, {}));
  // Index 7 has no file; frame numbers in messages are the index plus one, and the system error
  // text replaces the shape text.
  EXPECT_ERROR(cache->read_band(7, 4, 3, 1, 0, out, {}),
               "stacking error: cannot read admitted frame 8 back from " +
                   cache->frame_path(7).string() + ": No such file or directory");
}

TEST(FrameCache, KeepRespectsTheSlotStateAndSamplesNeedTheLayout) {
  TempDir dir;
  // The 8×8 single-channel layout fixes `total`, the only sample count samples() accepts.
  const auto layout = normalization::BackgroundSamples::plan(8, 8, 1, 4);
  auto cache = cache_in(dir, 3, layout);
  const std::size_t total = layout.total();
  cache->keep(0, img(8, 8, 1), std::nullopt, false);
  EXPECT_EQ(cache->slot(0), CacheSlot::kKept);
  EXPECT_FALSE(cache->samples(0));  // kept without samples
  // Only a slot kept with samples licenses the samples file, even a correct one.
  const std::uint64_t count[1] = {total};
  // A samples file with the right count is written directly, but the slot still says kept without
  // samples, so samples() ignores it.
  ASSERT_OK(FrameCache::write_values(cache->samples_path(0), count, std::vector<float>(total, 4.0f),
                                     false));
  EXPECT_FALSE(cache->samples(0));
  fs::remove(cache->samples_path(0));
  // Samples added later write only the samples file.
  const auto before = fs::last_write_time(cache->frame_path(0));
  // A second keep on a kept slot writes only the samples file: the frame file's write time is
  // unchanged and it still holds the original fill (sample 1 is 0.5, not 9.0).
  cache->keep(0, img(8, 8, 1, std::vector<float>(64, 9.0f)), std::vector<float>(total, 2.0f),
              false);
  EXPECT_EQ(cache->slot(0), CacheSlot::kKeptWithSamples);
  EXPECT_EQ(fs::last_write_time(cache->frame_path(0)), before);
  EXPECT_EQ(FrameCache::read(cache->frame_path(0), {})->samples()[1], 0.5f);
  EXPECT_EQ(*cache->samples(0), std::vector<float>(total, 2.0f));
  // Kept with samples and failed slots are left alone.
  cache->keep(0, img(8, 8, 1), std::vector<float>(total, 3.0f), false);
  EXPECT_EQ(*cache->samples(0), std::vector<float>(total, 2.0f));
  // Forcing the slot to failed under its lock; keep then writes no frame file.
  cache->with_slot(1, [](CacheSlot& s) { s = CacheSlot::kFailed; });
  cache->keep(1, img(8, 8, 1), std::nullopt, false);
  EXPECT_FALSE(fs::exists(cache->frame_path(1)));
  // A count off by one reads as nothing.
  cache->keep(2, img(8, 8, 1), std::vector<float>(total + 1, 1.0f), false);
  EXPECT_EQ(cache->slot(2), CacheSlot::kKeptWithSamples);
  EXPECT_FALSE(cache->samples(2));
  // So does a samples file one byte longer than its count says.
  std::ofstream(cache->samples_path(0), std::ios::binary | std::ios::app).put('x');
  EXPECT_FALSE(cache->samples(0));
}

TEST(FrameCache, WideRowsAreReadOneRowPerChunk) {
  TempDir dir;
  auto cache = cache_in(dir, 1);
  // A row of 100000 × 3 floats is 1.2 MB, more than the 1 MiB chunk limit, so each chunk holds
  // exactly one row.
  const std::size_t w = 100000;  // 1.2 MB a row with three channels
  cache->keep(0, img(w, 3, 3), std::nullopt, false);
  std::vector<float> out(w * 3 * 2);
  std::vector<std::uint64_t> rows;
  ASSERT_OK(cache->read_band(0, w, 3, 3, 1, out, [&](std::span<const float> s, std::uint64_t row) {
    EXPECT_EQ(s.size(), w * 3);
    rows.push_back(row);
  }));
  // Reading two rows from start row 1 calls the hook once per row with that row's number: 1, then
  // 2.
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 2}));
  // out[0] is the first sample of row 1, whose fill index is w × 3.
  EXPECT_EQ(out[0], static_cast<float>(w * 3) * 0.5f);
}

TEST(FrameCache, StagingCommitAndTheDirectory) {
  TempDir dir;
  fs::path where;
  std::optional<StagedFrame> survivor;  // outlives the cache
  {
    auto cache = cache_in(dir, 0);
    where = cache->directory();
    std::optional<StagedFrame> a, b;
    // Two stagings at once must still get distinct file numbers, 0 and 1 in some order.
    std::thread t([&] { a = cache->stage(img(2, 2, 1), std::nullopt, false); });
    b = cache->stage(img(2, 2, 1), std::nullopt, false);
    t.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->frame(), b->frame());
    std::set<std::string> names{a->frame()->filename().string(), b->frame()->filename().string()};
    EXPECT_EQ(names, (std::set<std::string>{"staged-0.f32", "staged-1.f32"}));
    // Committing appends slot 0 and renames its staged file to frame-0.f32.
    cache->commit(std::move(a));
    EXPECT_EQ(cache->slot(0), CacheSlot::kKept);
    EXPECT_TRUE(fs::exists(cache->frame_path(0)));
    // Committing nothing still appends a slot, as kEmpty, so slot numbers keep matching the number
    // of commits.
    cache->commit(std::nullopt);
    EXPECT_EQ(cache->slot(1), CacheSlot::kEmpty);
    // b stays staged: dropping the cache removes it with the directory.
    b.reset();
    // This staged frame is held outside the cache's scope, yet its file goes when the cache
    // removes its directory.
    survivor = cache->stage(img(2, 2, 1), std::nullopt, false);
    EXPECT_TRUE(survivor && fs::exists(*survivor->frame()));
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(FrameCache, PrivateDirectoryAndExclusiveFiles) {
  TempDir dir;
  auto cache = cache_in(dir, 2);
  // Only the owner may read, write or enter the directory.
  EXPECT_EQ(fs::status(cache->directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A name planted in the directory (here a link to a file outside) is never written through.
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // A link planted under the name frame-0.f32 makes keep fail and mark the slot failed instead of
  // writing into the link's target.
  fs::create_symlink(outside, cache->frame_path(0));
  cache->keep(0, img(2, 2, 1), std::nullopt, false);
  EXPECT_EQ(cache->slot(0), CacheSlot::kFailed);
  std::ifstream in(outside);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  // Removing the cache removes the link, not its target.
  const fs::path d = cache->directory();
  // A link inside the directory pointing back at the test directory: removal deletes the link, and
  // the file beside its target survives.
  fs::create_directory_symlink(dir.path(), d / "up");
  cache.reset();
  EXPECT_FALSE(fs::exists(d));
  EXPECT_TRUE(fs::exists(outside));
}

TEST(FrameCache, DirectoryBases) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // A relative "." base is read against the working directory at create time, so the directory is
  // restored right after and the parent path keeps the literal ".".
  fs::current_path(dir.path());
  auto rel = FrameCache::create(fs::path("."), 0, std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ((*rel)->directory().parent_path(), dir.path() / ".");
  auto missing = FrameCache::create(dir.path() / "nope", 0, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // A base that does not exist fails, and the error text names the path.
  EXPECT_NE(missing.error().text.find(" at path " + (dir.path() / "nope").string()),
            std::string::npos);
  // The name: the prefix with the process id, then six characters from A-Z, a-z and 0-9; a
  // dot in front inside a scratch directory.
  const std::string pid = std::to_string(::getpid());
  const std::regex inside("\\.quorb-reintegrate-" + pid + "-[A-Za-z0-9]{6}");
  const std::regex temporary("quorb-reintegrate-" + pid + "-[A-Za-z0-9]{6}");
  EXPECT_TRUE(std::regex_match((*rel)->directory().filename().string(), inside))
      << (*rel)->directory();
  // Without one: TMPDIR, else /tmp.
  const char* old_tmpdir = std::getenv("TMPDIR");
  // TMPDIR is saved so it can be restored; when it was unset it stays unset afterwards.
  const std::optional<std::string> saved =
      old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", dir.path().c_str(), 1), 0);
  auto in_tmpdir = FrameCache::create(std::nullopt, 1, std::nullopt);
  ASSERT_EQ(::unsetenv("TMPDIR"), 0);
  auto tmp = FrameCache::create(std::nullopt, 1, std::nullopt);
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  ASSERT_TRUE(in_tmpdir.has_value() && tmp.has_value());
  EXPECT_EQ((*in_tmpdir)->directory().parent_path(), dir.path());
  // With TMPDIR unset the base is /tmp, and the name has no leading dot.
  EXPECT_EQ((*tmp)->directory().parent_path(), fs::path("/tmp"));
  EXPECT_TRUE(std::regex_match((*tmp)->directory().filename().string(), temporary))
      << (*tmp)->directory();
}

}  // namespace
}  // namespace quorb_stacking::stack
