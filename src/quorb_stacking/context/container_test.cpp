/*
 * Tests the context file from both ends: saving stacks through write() and write_version() and
 * reading files back through read(), including files built by hand. The helpers build a file the
 * way the format lays it out: a 12-byte header (8 magic bytes, then a little-endian u32 version)
 * followed by one zstd frame with a checksum. The Stack fixture yields a ContextSource, and
 * saved() keeps the bytes of one saved file so that each case can change a copy and read it again.
 * Expected messages are compared in full, including the "failed to read/write stack context
 * <path>: " prefix. The read memory limit is process-wide state, so its test sets it back to 0
 * when done.
 */
#include "quorb_stacking/context/container.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>

#include "quorb_base/bytes.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/context/elements.hpp"

namespace quorb_stacking::context {
namespace {

using quorb_base::test_support::TempDir;

// Reads the whole file as raw bytes. A missing file gives an empty vector.
std::vector<std::byte> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> c((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::byte> out(c.size());
  std::memcpy(out.data(), c.data(), c.size());
  return out;
}

// Replaces the file's contents with exactly these bytes; trunc drops any longer old contents.
void spill(const std::filesystem::path& p, std::span<const std::byte> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> decompress(std::span<const std::byte> frame) {
  // Sizes the output from the frame's declared content size, so this only works on frames that
  // record it, as the frames in saved files do.
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::vector<std::byte> out(size);
  const auto n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n));
  return out;
}

// Compresses with a checksum and, unless with_size is false, the content size. Frames without a
// size let tests reach the reader's path for frames that declare no size.
std::vector<std::byte> compress(std::span<const std::byte> payload, bool with_size = true) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  // compressBound is the worst case for a single frame, so the output buffer can hold the whole
  // frame.
  std::vector<std::byte> out(ZSTD_compressBound(payload.size()));
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // compressStream2 with ZSTD_e_end returns how many bytes are left to flush and 0 once the frame
  // is complete.
  while (ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(ctx);
  // Keeps only the bytes actually written.
  out.resize(o.pos);
  return out;
}

// Wraps a payload in the header and one frame. The version is taken as given, so tests can produce
// versions that read() must refuse.
std::vector<std::byte> file_of(std::uint32_t version, std::span<const std::byte> payload,
                               bool with_size = true) {
  std::vector<std::byte> out(12);
  std::memcpy(out.data(), "DAVEVIVO", 8);
  quorb_base::store_le<std::uint32_t>(out.data() + 8, version);
  const auto frame = compress(payload, with_size);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Appends the text's bytes with no length prefix and no terminator.
void append(std::vector<std::byte>& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}
void append_u64(std::vector<std::byte>& out, std::uint64_t v) {
  std::byte b[8];
  quorb_base::store_le<std::uint64_t>(b, v);
  out.insert(out.end(), b, b + 8);
}
// Appends count copies of v as native 4-byte floats, for instance 64 copies give 256 bytes.
void append_f32(std::vector<std::byte>& out, std::size_t count, float v) {
  for (std::size_t i = 0; i < count; ++i) {
    std::byte b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
}

// A small stack: a 3 x 2 one-channel reference with a bias, a dark and a flat.
struct Stack {
  stack::StackOptions options;
  // The NaN and -0.0 samples check that planes come back bit for bit, which bits() can see and ==
  // on floats cannot.
  quorb_raster::LinearImage reference = *quorb_raster::LinearImage::create(
      3, 2, 1, {1.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f, 4.0f, 5.0f, 6.0f});
  // The six values are one per sample of the 3 × 2 × 1 reference.
  stack::Accumulator accumulator{6, false};
  std::vector<float> noise;
  calibration::CalibrationMasters masters;
  std::vector<quorb_fits::HeaderCard> cards = {
      {"EXPTIME", quorb_fits::HeaderValue::floating(std::numeric_limits<double>::quiet_NaN())},
      {"GAIN", quorb_fits::HeaderValue::integer(100)}};
  fits::FrameMetadata frame_metadata;
  std::vector<std::filesystem::path> inputs = {"light1.fits", "light2.fits"};
  std::vector<std::byte> ledger = {std::byte{1}, std::byte{2}, std::byte{3}};
  std::vector<std::byte> weight_records = {std::byte{9}};
  std::vector<std::optional<registration::PolynomialWarp>> warps;
  std::optional<quorb_raster::LinearImage> alignment;
  std::filesystem::path reference_path;
  std::uint32_t accepted = 2;

  explicit Stack(bool weighted = false) {
    // Coverage cycles 0,1,2,0,1,2, so its largest value equals the default accepted count of 2 and
    // passes the save check, while sample 5 set to 3 fails it.
    for (std::size_t i = 0; i < 6; ++i) {
      accumulator.mean[i] = static_cast<float>(i) * 0.5f;
      accumulator.second_moment[i] = -static_cast<float>(i);
      accumulator.coverage[i] = static_cast<std::uint32_t>(i % 3);
      accumulator.rejection[i] = 1000u + static_cast<std::uint32_t>(i);
    }
    masters.bias = *quorb_raster::LinearImage::create(3, 2, 1, std::vector<float>(6, 0.25f));
    masters.bias_signature = records::FrameSignature{};
    masters.dark_signal = *quorb_raster::LinearImage::create(3, 2, 1, std::vector<float>(6, 1.5f));
    masters.dark_signature = records::FrameSignature{};
    masters.dark_exposure_seconds = 120.0;
    masters.dark_scaling_safe = true;
    masters.dark_bayer = image::BayerLayout{quorb_fits::BayerPattern::kBggr, 0, 1};
    masters.flat_response =
        *quorb_raster::LinearImage::create(3, 2, 1, std::vector<float>(6, 0.9f));
    masters.flat_bayer = masters.dark_bayer;
    // All three master signatures are the bias image's signature.
    const auto signature = calibration::image_signature(*masters.bias, std::nullopt, std::nullopt);
    masters.bias_signature = masters.dark_signature = masters.flat_signature = signature;
    registration::PolynomialWarp w;
    w.x_coefficients = {1, 2, 3};
    w.y_coefficients = {4, 5, std::bit_cast<double>(std::uint64_t{0x8000000000000001})};
    warps = {std::nullopt, w};
    // A weighted stack needs weight sums, so the constructor turns on inverse-noise-variance
    // weighting and fills them together.
    if (weighted) {
      options.weighting = stack::FrameWeighting::inverse_noise_variance(0.1f, 10.0f);
      accumulator.weight_sums = quorb_base::LargeBuffer<float>(6, quorb_base::Fill::kZero);
      for (std::size_t i = 0; i < 6; ++i)
        (*accumulator.weight_sums)[i] = accumulator.coverage[i] == 0 ? -0.0f : 1.25f;
      noise = {0.003f};
    }
  }

  // Returns a view that refers to this fixture's members, so the Stack must outlive any use of it.
  ContextSource source() const {
    return ContextSource{
        .options = options,
        .input_mode = stack::FrameInputMode::kCalibrateAndPrepare,
        .reference = reference,
        .accumulator = accumulator,
        .reference_noise = noise,
        .masters = masters,
        .reference_integrated = !alignment,
        .alignment_image = alignment ? &*alignment : nullptr,
        .reference_image_path = alignment ? &reference_path : nullptr,
        .reference_headers = cards,
        .reference_metadata = &frame_metadata,
        .accepted_frames = accepted,
        .rejected_frames = 3,
        .input_paths = inputs,
        .ledger = ledger,
        .weight_records = accumulator.weighted()
                              ? std::optional<std::span<const std::byte>>(weight_records)
                              : std::nullopt,
        .frame_warps = warps};
  }
};

// Turns each value into its 32-bit pattern. This lets NaNs compare equal and keeps -0.0 apart from
// 0.0, and it also works on uint32 planes such as coverage.
template <typename Range>
std::vector<std::uint32_t> bits(const Range& v) {
  std::vector<std::uint32_t> out;
  for (auto x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// Compares what was read with the fixture field by field. Sample planes are compared bit-exact,
// and the NaN EXPTIME card is compared through its 64-bit pattern because NaN != NaN.
void expect_same(const ContextContents& c, const Stack& s) {
  EXPECT_EQ(bits(c.reference.samples()), bits(s.reference.samples()));
  EXPECT_EQ(bits(c.accumulator.mean.span()), bits(s.accumulator.mean.span()));
  EXPECT_EQ(bits(c.accumulator.second_moment.span()), bits(s.accumulator.second_moment.span()));
  EXPECT_EQ(bits(c.accumulator.coverage.span()), bits(s.accumulator.coverage.span()));
  EXPECT_EQ(bits(c.accumulator.rejection.span()), bits(s.accumulator.rejection.span()));
  ASSERT_EQ(c.accumulator.weighted(), s.accumulator.weighted());
  if (s.accumulator.weighted()) {
    EXPECT_EQ(bits(c.accumulator.weight_sums->span()), bits(s.accumulator.weight_sums->span()));
  }
  EXPECT_EQ(bits(std::span<const float>(c.reference_noise)), bits(std::span<const float>(s.noise)));
  EXPECT_EQ(bits(c.masters.bias->samples()), bits(s.masters.bias->samples()));
  EXPECT_EQ(bits(c.masters.flat_response->samples()), bits(s.masters.flat_response->samples()));
  EXPECT_EQ(c.masters.dark_bayer, s.masters.dark_bayer);
  EXPECT_EQ(c.masters.dark_exposure_seconds, s.masters.dark_exposure_seconds);
  EXPECT_TRUE(c.masters.dark_scaling_safe);
  ASSERT_EQ(c.reference_headers.size(), s.cards.size());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(c.reference_headers[0].value.float_value()),
            std::bit_cast<std::uint64_t>(s.cards[0].value.float_value()));
  EXPECT_EQ(c.reference_headers[1], s.cards[1]);
  EXPECT_EQ(c.input_paths, s.inputs);
  EXPECT_EQ(c.ledger, s.ledger);
  ASSERT_TRUE(c.frame_warps);
  EXPECT_EQ(*c.frame_warps, s.warps);
  EXPECT_EQ(c.metadata.accepted_frames, s.accepted);
  EXPECT_EQ(c.metadata.rejected_frames, 3u);
}

// Gives "ok" on success and the full error message otherwise, so a test can check either result
// with one EXPECT_EQ.
std::string read_message(const std::filesystem::path& p) {
  auto r = read(p);
  return r ? "ok" : r.error().message();
}

std::string write_message(const std::filesystem::path& p, const ContextSource& s) {
  auto r = write(p, s);
  return r ? "ok" : r.error().message();
}

// The 07777 mask keeps the permission bits and also the setuid, setgid and sticky bits, so the
// test can see when they are dropped.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ContextFile, EquallyWeightedStackRoundTripsAsVersionThree) {
  TempDir dir;
  Stack s;
  ASSERT_EQ(write_message(dir / "a.ctx", s.source()), "ok");
  const auto file = slurp(dir / "a.ctx");
  // The first 12 bytes are the magic followed by version 3 in little-endian order, as version_for
  // picks for a stack without weight sums.
  EXPECT_EQ(std::memcmp(file.data(), "DAVEVIVO\x03\0\0\0", 12), 0);
  auto c = read(dir / "a.ctx");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->version, 3u);
  EXPECT_FALSE(c->weight_records);
  expect_same(*c, s);
  // Saving what was read gives the same bytes.
  ASSERT_EQ(write_message(dir / "b.ctx", c->view()), "ok");
  // Identical bytes show that writing is deterministic and that read() loses nothing write()
  // stores.
  EXPECT_EQ(slurp(dir / "b.ctx"), file);
}

TEST(ContextFile, WeightedExternalStackRoundTripsAsVersionFour) {
  TempDir dir;
  Stack s(true);
  // Setting an alignment image makes the fixture report the reference as not integrated, which is
  // read back as external_reference with its path.
  s.alignment = *quorb_raster::LinearImage::create(3, 2, 1, {6, 5, 4, 3, 2, 1});
  s.reference_path = dir / "ref.fits";
  s.masters.bias.reset();
  s.masters.bias_signature.reset();
  ASSERT_EQ(write_message(dir / "w.ctx", s.source()), "ok");
  auto c = read(dir / "w.ctx");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->version, 4u);
  EXPECT_EQ(c->weight_records, s.weight_records);
  EXPECT_TRUE(c->metadata.external_reference);
  EXPECT_EQ(c->reference_image_path, s.reference_path);
  ASSERT_TRUE(c->alignment_image);
  EXPECT_EQ(bits(c->alignment_image->samples()), bits(s.alignment->samples()));
  // The copy makes the two sides agree on the missing bias before the checks that follow.
  s.masters.bias = c->masters.bias;  // absent on both sides
  EXPECT_FALSE(c->masters.bias);
  EXPECT_EQ(bits(c->accumulator.weight_sums->span()), bits(s.accumulator.weight_sums->span()));
}

TEST(ContextFile, PermissionsOfNewAndReplacedFiles) {
  TempDir dir;
  Stack s;
  ASSERT_EQ(write_message(dir / "new.ctx", s.source()), "ok");
  // A new file is created with mode 0600.
  EXPECT_EQ(mode_of(dir / "new.ctx"), 0600u);
  spill(dir / "kept.ctx", std::vector<std::byte>(3));
  ::chmod((dir / "kept.ctx").c_str(), 0644);
  ASSERT_EQ(write_message(dir / "kept.ctx", s.source()), "ok");
  // When a file is replaced, it keeps the old file's mode.
  EXPECT_EQ(mode_of(dir / "kept.ctx"), 0644u);
  ::chmod((dir / "kept.ctx").c_str(), 06750);
  ASSERT_EQ(write_message(dir / "kept.ctx", s.source()), "ok");
  // 06750 comes back as 0750: the setuid and setgid bits are not carried over to the new file.
  EXPECT_EQ(mode_of(dir / "kept.ctx"), 0750u);
}

TEST(ContextFile, FailedSaveLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string old = "old contents";
  dir.write("c.ctx", old);
  Stack s;
  // An input path that is not valid UTF-8 makes the save fail before anything is written. The path
  // in the message is shown in its replaced form.
  s.inputs[1] = std::string("bad\xfe.fits");
  EXPECT_EQ(write_message(dir / "c.ctx", s.source()),
            "failed to write stack context " + (dir / "c.ctx").string() +
                ": input path bad\xEF\xBF\xBD.fits is not valid UTF-8");
  // A directory in the way of the rename fails after the temporary file was written.
  std::filesystem::create_directory(dir / "d.ctx");
  // The non-empty directory makes the final rename fail after the temporary file exists, which
  // tests that the temporary file is removed on that path too.
  dir.write("d.ctx/x", "x");
  Stack t;
  EXPECT_NE(write_message(dir / "d.ctx", t.source()), "ok");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the two names that were there before are left, so no temporary file remains from either
  // failure.
  EXPECT_EQ(names, (std::vector<std::string>{"c.ctx", "d.ctx"}));
  auto bytes = slurp(dir / "c.ctx");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), old);
}

TEST(ContextFile, RefusesToReplaceAnInput) {
  TempDir dir;
  dir.write("light1.fits", "input");
  // Both targets lead to the input: one through a symlink and one through a "." path component, so
  // the check must compare resolved files rather than spelled paths.
  std::filesystem::create_symlink(dir / "light1.fits", dir / "link.ctx");
  Stack s;
  s.inputs = {dir / "light1.fits"};
  for (const auto& target : {dir / "link.ctx", dir / "." / "light1.fits"})
    EXPECT_EQ(write_message(target, s.source()),
              "failed to write stack context " + target.string() +
                  ": context path must not replace a stack input or calibration master");
  // The input still has its 5 bytes, so neither refused save touched it.
  EXPECT_EQ(slurp(dir / "light1.fits").size(), 5u);
}

TEST(ContextFile, SaveChecksTheStackFirst) {
  TempDir dir;
  using Edit = void (*)(Stack&);
  const struct {
    Edit edit;
    std::string expected;
  } kCases[] = {
      {[](Stack& s) { s.accepted = 0; }, "context must contain at least its reference frame"},
      {[](Stack& s) { s.accumulator.coverage[5] = 3; },
       "context coverage 3 exceeds accepted frame count 2 at sample 5"},
      {[](Stack& s) {
         s.options.weighting = stack::FrameWeighting::inverse_noise_variance(0.1f, 2);
       },
       "weighted stack has no weight sums"},
      {[](Stack& s) { s.options.acceptance.maximum_scale_deviation = -1; },
       "stacking error: invalid frame acceptance criteria"},
      {[](Stack& s) {
         s.masters.flat_response =
             *quorb_raster::LinearImage::create(3, 2, 3, std::vector<float>(18));
       },
       "flat response channels are incompatible with the registration reference"},
  };
  // A fresh Stack for each case keeps the edits separate. After each failure the target must still
  // not exist, which shows the check runs before any file is written.
  for (const auto& c : kCases) {
    Stack s;
    c.edit(s);
    EXPECT_EQ(write_message(dir / "x.ctx", s.source()),
              "failed to write stack context " + (dir / "x.ctx").string() + ": " + c.expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ctx"));
  }
  Stack s(true);
  // Forcing version 3 on a weighted stack fails. detail() is the message without the "failed to
  // write ... <path>: " prefix.
  auto r = write_version(dir / "x.ctx", s.source(), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "context format version 3 cannot hold this stack's weighting");
}

// A saved file, its payload and where the elements start.
struct Saved {
  std::vector<std::byte> file;
  std::vector<std::byte> payload;
  // Read from the payload's first 8 bytes, little-endian. The elements start at 8 +
  // metadata_length.
  std::uint64_t metadata_length = 0;
};

Saved saved(const Stack& s, const TempDir& dir) {
  EXPECT_EQ(write_message(dir / "base.ctx", s.source()), "ok");
  Saved out;
  out.file = slurp(dir / "base.ctx");
  // The frame starts right after the 12-byte header.
  out.payload = decompress(std::span(out.file).subspan(12));
  out.metadata_length = quorb_base::load_le<std::uint64_t>(out.payload.data());
  return out;
}

TEST(ContextFile, MutationsFailWithTheirMessages) {
  TempDir dir;
  Stack s;
  const Saved base = saved(s, dir);
  // The payload after the last plane: the ledger (3 bytes) and the warps sections.
  const std::size_t warps_at =
      base.payload.size() - (8 + registration::encode_frame_warps(s.warps).size());
  using Mutate = std::vector<std::byte> (*)(const Saved&, std::size_t);
  const struct {
    const char* name;
    Mutate mutate;
    std::string expected;
  } kCases[] = {
      {"magic",
       [](const Saved& b, std::size_t) {
         auto f = b.file;
         // Only one byte of the magic changes, and that is enough to fail the check.
         f[0] = std::byte{'d'};
         return f;
       },
       "not a Quorb live-stack context"},
      {"version 0", [](const Saved& b, std::size_t) { return file_of(0, b.payload); },
       "unsupported context format version 0"},
      {"version 5", [](const Saved& b, std::size_t) { return file_of(5, b.payload); },
       "unsupported context format version 5"},
      {"short header",
       [](const Saved& b, std::size_t) {
         // Ten bytes fall short of the 12-byte header.
         return std::vector<std::byte>(b.file.begin(), b.file.begin() + 10);
       },
       "unexpected end of file"},
      {"trailing payload byte",
       [](const Saved& b, std::size_t) {
         // An extra byte inside the decompressed payload, after the warps section, is refused.
         auto p = b.payload;
         p.push_back(std::byte{0});
         return file_of(3, p);
       },
       "context has trailing payload data"},
      {"second frame",
       [](const Saved& b, std::size_t) {
         auto f = b.file;
         // A second frame after the first counts as trailing data, the same as a single stray byte
         // after the frame.
         const auto extra = compress(std::vector<std::byte>(4));
         f.insert(f.end(), extra.begin(), extra.end());
         return f;
       },
       "context has trailing payload data"},
      {"garbage after the frame",
       [](const Saved& b, std::size_t) {
         auto f = b.file;
         f.push_back(std::byte{0x42});
         return f;
       },
       "context has trailing payload data"},
      {"cut frame",
       [](const Saved& b, std::size_t) {
         return std::vector<std::byte>(b.file.begin(), b.file.end() - 2);
       },
       "unexpected end of file"},
      {"flipped checksum",
       [](const Saved& b, std::size_t) {
         auto f = b.file;
         // The checksum takes up the frame's last bytes, so flipping the last bit fails zstd's
         // check, and zstd's own error text becomes the message.
         f.back() ^= std::byte{1};
         return f;
       },
       "Restored data doesn't match checksum"},
      {"warps length missing",
       [](const Saved& b, std::size_t at) { return file_of(3, std::span(b.payload).first(at)); },
       "unexpected end of file"},
      {"warps length cut",
       [](const Saved& b, std::size_t at) {
         std::vector<std::byte> p(b.payload.begin(),
                                  b.payload.begin() + static_cast<std::ptrdiff_t>(at));
         // Seven zero bytes are one short of the 8-byte length word.
         p.resize(p.size() + 7);
         return file_of(3, p);
       },
       "unexpected end of file"},
      {"warps 100 of 60",
       [](const Saved& b, std::size_t at) {
         std::vector<std::byte> p(b.payload.begin(),
                                  b.payload.begin() + static_cast<std::ptrdiff_t>(at));
         // The section declares 100 bytes but only 60 follow.
         append_u64(p, 100);
         p.resize(p.size() + 60);
         return file_of(3, p);
       },
       "frame warps are truncated"},
      {"warps of 2^32 pass the limit",
       [](const Saved& b, std::size_t at) {
         std::vector<std::byte> p(b.payload.begin(),
                                  b.payload.begin() + static_cast<std::ptrdiff_t>(at));
         // Exactly 2^32 is accepted as a length and then fails only because the bytes are missing.
         // One more, in the next case, is refused as too large, so the limit includes 2^32.
         append_u64(p, std::uint64_t{1} << 32);
         return file_of(3, p);
       },
       "frame warps are truncated"},
      {"warps of 2^32 + 1",
       [](const Saved& b, std::size_t at) {
         std::vector<std::byte> p(b.payload.begin(),
                                  b.payload.begin() + static_cast<std::ptrdiff_t>(at));
         append_u64(p, (std::uint64_t{1} << 32) + 1);
         return file_of(3, p);
       },
       "frame warps are too large"},
      {"bad warp tag",
       [](const Saved& b, std::size_t at) {
         std::vector<std::byte> p(b.payload.begin(),
                                  b.payload.begin() + static_cast<std::ptrdiff_t>(at));
         // A 2-byte section that the warp decoder rejects. Its DecodeError message is passed
         // through unchanged.
         append_u64(p, 2);
         p.push_back(std::byte{1});
         p.push_back(std::byte{7});
         return file_of(3, p);
       },
       quorb_base::compact::DecodeError(quorb_base::compact::DecodeError::Kind::kBadOptionTag)
           .message()},
      {"ledger of 2^32 + 1",
       [](const Saved& b, std::size_t at) {
         std::vector<std::byte> p(b.payload.begin(),
                                  b.payload.begin() + static_cast<std::ptrdiff_t>(at - 11));
         append_u64(p, (std::uint64_t{1} << 32) + 1);
         return file_of(3, p);
       },
       "admitted-frame ledger is too large"},
      {"ledger cut",
       [](const Saved& b, std::size_t at) {
         // Dropping the last ledger byte leaves 2 of the 3 declared bytes.
         return file_of(3, std::span(b.payload).first(at - 1));
       },
       "admitted-frame ledger is truncated"},
      {"rejection plane one byte short",
       [](const Saved& b, std::size_t at) {
         // Keep the metadata and cut inside the rejection plane: 4 planes of 6 values after the
         // 6-sample reference; the rejection plane ends 72 bytes before the ledger section.
         return file_of(3, std::span(b.payload).first(at - 11 - 72 - 1), false);
       },
       "unexpected end of file"},
      {"metadata length above 8 MiB",
       [](const Saved& b, std::size_t) {
         auto p = b.payload;
         // 8388609 is one byte over 8 MiB. The next test shows that exactly 8388608 is accepted.
         quorb_base::store_le<std::uint64_t>(p.data(), std::uint64_t{8388609});
         return file_of(3, p);
       },
       "context metadata is too large"},
  };
  for (const auto& c : kCases) {
    const auto bytes = c.mutate(base, warps_at);
    spill(dir / "m.ctx", bytes);
    EXPECT_EQ(read_message(dir / "m.ctx"),
              "failed to read stack context " + (dir / "m.ctx").string() + ": " + c.expected)
        << c.name;
  }
  // The unchanged file still reads, so every failure above comes from its mutation alone.
  spill(dir / "m.ctx", base.file);
  EXPECT_EQ(read_message(dir / "m.ctx"), "ok");
}

TEST(ContextFile, MetadataOfExactlyEightMebibytesIsRead) {
  TempDir dir;
  Stack s;
  const Saved base = saved(s, dir);
  // The number of padding bytes that brings the metadata section to exactly 8388608 bytes.
  const std::size_t extra = 8388608 - base.metadata_length;
  std::vector<std::byte> p(base.payload.begin(), base.payload.begin() + 8);
  quorb_base::store_le<std::uint64_t>(p.data(), std::uint64_t{8388608});
  p.insert(p.end(), base.payload.begin() + 8,
           base.payload.begin() + 8 + static_cast<std::ptrdiff_t>(base.metadata_length));
  // Space padding after the metadata text is accepted, as this test's "ok" shows.
  p.resize(p.size() + extra, std::byte{' '});
  p.insert(p.end(), base.payload.begin() + 8 + static_cast<std::ptrdiff_t>(base.metadata_length),
           base.payload.end());
  spill(dir / "big.ctx", file_of(3, p));
  EXPECT_EQ(read_message(dir / "big.ctx"), "ok");
}

TEST(ContextFile, HugeDeclaredShapesFailWithoutAllocating) {
  TempDir dir;
  ContextMetadata m;
  m.schema_version = 1;
  // 2^20 × 2^20 × 3 samples against 256 bytes of samples. The shape is refused as larger than the
  // payload whether or not the frame records its content size.
  m.reference = {std::uint64_t{1} << 20, std::uint64_t{1} << 20, 3};
  m.accepted_frames = 1;
  const std::string text = to_json(m);
  std::vector<std::byte> p;
  append_u64(p, text.size());
  append(p, text);
  append_f32(p, 64, 1.0f);
  for (bool with_size : {true, false}) {
    spill(dir / "h.ctx", file_of(1, p, with_size));
    EXPECT_EQ(read_message(dir / "h.ctx"),
              "failed to read stack context " + (dir / "h.ctx").string() +
                  ": context declares more samples than its payload holds");
  }
  // Within what the file could expand to, but cut short: the planes fill until the bytes end.
  m.reference = {40, 40, 3};
  p.clear();
  append_u64(p, to_json(m).size());
  append(p, to_json(m));
  append_f32(p, 64, 1.0f);
  spill(dir / "h.ctx", file_of(1, p, false));
  EXPECT_EQ(read_message(dir / "h.ctx"), "failed to read stack context " +
                                             (dir / "h.ctx").string() + ": unexpected end of file");
  // 2^30 × 2^30 × 3 samples are reported as overflowing rather than as more samples than the
  // payload holds.
  m.reference = {std::uint64_t{1} << 30, std::uint64_t{1} << 30, 3};
  p.clear();
  append_u64(p, to_json(m).size());
  append(p, to_json(m));
  spill(dir / "h.ctx", file_of(1, p));
  EXPECT_EQ(read_message(dir / "h.ctx"), "failed to read stack context " +
                                             (dir / "h.ctx").string() +
                                             ": context image dimensions overflow");
}

// Compressed zeros expand some 30,000-fold: the planes such a file may fill are bounded by the
// memory limit, which is the machine's unless set.
TEST(ContextFile, DeclaredPlanesAboveTheMemoryLimitFailBeforeAllocating) {
  TempDir dir;
  // With no limit set, the limit is the number of physical pages times the page size.
  EXPECT_EQ(read_memory_limit(), static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                     static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)));
  ContextMetadata m;
  m.schema_version = 1;
  m.reference = {1024, 512, 1};
  m.accepted_frames = 1;
  const std::string text = to_json(m);
  std::vector<std::byte> p;
  append_u64(p, text.size());
  append(p, text);
  // Five planes of 1024 × 512 four-byte samples come to 10,485,760 bytes.
  p.resize(p.size() + 5 * 1024 * 512 * 4);  // five planes of zeros, 10 MiB
  const auto path = dir / "zeros.ctx";
  spill(path, file_of(1, p));
  // The zeros compress to less than 4096 bytes, so only the declared shape, and not the file size,
  // can bound the memory used.
  ASSERT_LT(std::filesystem::file_size(path), 4096u);
  EXPECT_EQ(read_message(path), "ok");
  struct Case {
    std::uint64_t limit;
    std::string message;
  };
  // A limit equal to the declared 10,485,760 bytes passes and one byte less fails, so the
  // comparison includes the limit itself.
  const std::vector<Case> cases = {
      {5 * 1024 * 512 * 4, "ok"},
      {5 * 1024 * 512 * 4 - 1, "failed to read stack context " + path.string() +
                                   ": not enough memory for the context's planes"},
      {1 << 20, "failed to read stack context " + path.string() +
                    ": not enough memory for the context's planes"},
  };
  for (const auto& c : cases) {
    set_read_memory_limit(c.limit);
    EXPECT_EQ(read_message(path), c.message) << c.limit;
  }
  // Setting 0 goes back to the physical-memory default, and the file reads again. This also resets
  // the shared limit for any later test.
  set_read_memory_limit(0);
  EXPECT_EQ(read_message(path), "ok");
}

TEST(ContextFile, OpenRunsThePlaneChecksAfterTheStream) {
  TempDir dir;
  Stack s;
  Saved base = saved(s, dir);
  // Sample 4 of the coverage plane: metadata, the 6-sample reference, mean, second moment.
  const std::size_t coverage_at = 8 + base.metadata_length + 3 * 24;
  auto p = base.payload;
  // A coverage of 9 against 2 accepted frames is found only after the whole stream has been
  // decoded.
  quorb_base::store_le<std::uint32_t>(p.data() + coverage_at + 16, 9u);
  spill(dir / "c.ctx", file_of(3, p));
  EXPECT_EQ(read_message(dir / "c.ctx"),
            "failed to read stack context " + (dir / "c.ctx").string() +
                ": context coverage 9 exceeds accepted frame count 2 at sample 4");
  // A ledger check supplied by the caller runs on the section right after it is read.
  auto r = read(dir / "base.ctx", [](std::span<const std::byte> ledger, std::uint32_t accepted) {
    return ledger.size() == 3 && accepted == 2
               ? std::expected<void, std::string>(std::unexpected("ledger refused"))
               : std::expected<void, std::string>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "ledger refused");
}

}  // namespace
}  // namespace quorb_stacking::context
