// Writer and reader of the context file.
#include "quorb_stacking/context/container.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "quorb_base/atomic_file.hpp"
#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_stacking/context/elements.hpp"
#include "quorb_stacking/records.hpp"

namespace quorb_stacking::context {
namespace {

using Message = std::expected<void, std::string>;

// 0: the machine's physical memory.
std::atomic<std::uint64_t> memory_limit{0};

// Bytes of an image of `shape`, already known to have a valid sample count.
std::uint64_t image_bytes(const quorb_raster::LinearImage& img) {
  // Every sample, reference or master, is a 32-bit float taking four bytes; a 100×80×3 image takes
  // 24000 × 4 = 96000 bytes.
  return std::uint64_t{img.samples().size()} * 4;
}

// Turns an optional master into a pointer, null when absent, so payload_size and write_payload can
// walk bias, dark and flat in one fixed order and skip the same absent ones.
const quorb_raster::LinearImage* present(const std::optional<quorb_raster::LinearImage>& img) {
  return img ? &*img : nullptr;
}

// The checks a save makes before it builds anything.
Message check_stack(const ContextSource& s, std::uint32_t version) {
  // Checks the accumulator planes against the reference's sample count and the accepted-frame
  // count, then the weight sums and per-channel noise, before any metadata is built; assemble
  // repeats both checks on loaded data.
  const stack::Accumulator& a = s.accumulator;
  QUORB_TRY(validate_live_arrays(s.reference.samples().size(), a.mean.span(),
                                 a.second_moment.span(), a.coverage.span(), a.rejection.span(),
                                 s.accepted_frames));
  std::optional<std::span<const float>> sums;
  if (a.weight_sums) sums = a.weight_sums->span();
  QUORB_TRY(validate_weights(s.options.weighting.weighted(), s.reference.channels(),
                             a.coverage.span(), sums, s.reference_noise));
  // Weight sums and reference noise are written only from version 4, so a weighted stack cannot be
  // saved below 4 and an unweighted one cannot be saved as 4.
  if ((version >= 4) != a.weighted())
    return std::unexpected("context format version " + std::to_string(version) +
                           " cannot hold this stack's weighting");
  if (auto r = s.options.validate(); !r) return std::unexpected(r.error().message());
  return validate_calibration(s.reference, s.masters, s.reference_integrated);
}

Message write_payload(PayloadWriter& out, const ContextSource& s, std::uint32_t version,
                      std::string_view metadata, std::span<const std::byte> warps, bool has_warps) {
  // Writes the payload in the order read_elements reads it: metadata length and text, reference,
  // mean, second moment, coverage, rejection, then version 4 weight sums and noise, the present
  // masters, the version 3 sections and the alignment image. Each step runs only while every
  // earlier one succeeded, and the first error is returned.
  const stack::Accumulator& a = s.accumulator;
  Message r = write_u64(out, metadata.size());
  if (r) r = out.write(std::as_bytes(std::span(metadata)));
  if (r) r = write_f32_values(out, s.reference.samples());
  if (r) r = write_f32_values(out, a.mean.span());
  if (r) r = write_f32_values(out, a.second_moment.span());
  if (r) r = write_u32_values(out, a.coverage.span());
  if (r) r = write_u32_values(out, a.rejection.span());
  if (r && version >= 4) {
    // check_stack has tied version 4 to a weighted accumulator before this runs.
    r = write_f32_values(out, a.weight_sums->span());
    if (r) r = write_f32_values(out, s.reference_noise);
  }
  for (const auto* img :
       {present(s.masters.bias), present(s.masters.dark_signal), present(s.masters.flat_response)})
    if (r && img != nullptr) r = write_f32_values(out, img->samples());
  // Each section is written through write_section, which payload_size counts as an 8-byte length
  // plus its bytes.
  if (r && version >= 3) r = write_section(out, s.ledger);
  if (r && version >= 4) r = write_section(out, s.weight_records);
  if (r && version >= 3 && has_warps) r = write_section(out, warps);
  if (r && s.alignment_image != nullptr) r = write_f32_values(out, s.alignment_image->samples());
  return r;
}

std::uint64_t payload_size(const ContextSource& s, std::uint32_t version, std::size_t metadata,
                           std::size_t warps, bool has_warps) {
  const std::uint64_t n = s.reference.samples().size();
  // Counts what write_payload will emit from the same inputs: the 8-byte metadata length, the
  // metadata, the reference and four planes of n four-byte samples. For a 100×80×3 reference (n =
  // 24000), 500 bytes of metadata, version 3, no masters, an empty ledger and no warps: 8 + 500 +
  // 96000 + 384000 + 8 = 480516.
  std::uint64_t total = 8 + metadata + image_bytes(s.reference) + 4 * n * 4;
  // Version 4 adds the weight-sum plane and one float per entry of reference_noise.
  if (version >= 4) total += n * 4 + s.reference_noise.size() * 4;
  for (const auto* img :
       {present(s.masters.bias), present(s.masters.dark_signal), present(s.masters.flat_response)})
    if (img != nullptr) total += image_bytes(*img);
  if (version >= 3) total += 8 + s.ledger.size();
  // Weight records are counted only when present; write_file has already refused a version 4 save
  // without them.
  if (version >= 4 && s.weight_records) total += 8 + s.weight_records->size();
  if (version >= 3 && has_warps) total += 8 + warps;
  if (s.alignment_image != nullptr) total += image_bytes(*s.alignment_image);
  return total;
}

// Sum of the bytes the metadata declares for every element but the sections; none when it
// does not fit 64 bits.
std::optional<std::uint64_t> declared_bytes(const ContextMetadata& m, std::uint32_t version,
                                            std::uint64_t n) {
  // Follows the read order: five planes of n samples (six with version 4's weight sums),
  // per-channel noise, then each declared master and the alignment image.
  std::uint64_t total = 0;
  // Adds samples × 4 to the total and reports false if the product or the sum wraps; the total may
  // then hold a wrapped value, but it is discarded.
  auto add = [&total](std::uint64_t samples) {
    std::uint64_t bytes = 0;
    return !__builtin_mul_overflow(samples, std::uint64_t{4}, &bytes) &&
           !__builtin_add_overflow(total, bytes, &total);
  };
  bool ok = true;
  // Once an add fails, ok stays false and the && skips every later add.
  for (int plane = 0; plane < (version >= 4 ? 6 : 5); ++plane) ok = ok && add(n);
  if (version >= 4) ok = ok && add(m.reference.channels);
  for (const auto* shape : {&m.calibration.bias, &m.calibration.dark_signal,
                            &m.calibration.flat_response, &m.alignment_reference})
    if (*shape) ok = ok && add(*(*shape)->sample_count());
  if (!ok) return std::nullopt;
  return total;
}

// The elements in stream order; the masters' signatures, scaling facts and layouts stay unset
// until assemble copies them from the metadata.
struct Restored {
  quorb_raster::LinearImage reference;
  stack::Accumulator accumulator;
  std::vector<float> noise;
  calibration::CalibrationMasters masters;
  std::optional<quorb_raster::LinearImage> alignment;
  std::vector<std::byte> ledger;
  std::optional<std::vector<std::byte>> weight_records;
  std::optional<std::vector<std::optional<registration::PolynomialWarp>>> warps;
};

std::expected<Restored, std::string> read_elements(PayloadReader& in, const ContextMetadata& m,
                                                   std::uint32_t version,
                                                   const LedgerCheck& check_ledger) {
  // Metadata validation has already run, so the reference's sample count is present; every plane
  // is sized from it.
  const std::uint64_t n = *m.reference.sample_count();
  QUORB_ASSIGN_OR_RETURN(auto reference, read_image(in, m.reference));
  stack::Accumulator acc;
  {
    QUORB_ASSIGN_OR_RETURN(auto mean, read_f32_plane(in, n));
    acc.mean = std::move(mean);
    QUORB_ASSIGN_OR_RETURN(auto second, read_f32_plane(in, n));
    acc.second_moment = std::move(second);
    QUORB_ASSIGN_OR_RETURN(auto coverage, read_u32_plane(in, n));
    acc.coverage = std::move(coverage);
    QUORB_ASSIGN_OR_RETURN(auto rejection, read_u32_plane(in, n));
    acc.rejection = std::move(rejection);
  }
  std::vector<float> noise;
  // Only version 4 streams carry the weight-sum plane and one noise value per reference channel.
  if (version >= 4) {
    QUORB_ASSIGN_OR_RETURN(auto sums, read_f32_plane(in, n));
    acc.weight_sums = std::move(sums);
    QUORB_ASSIGN_OR_RETURN(auto ref_noise, read_f32_values(in, m.reference.channels));
    noise = std::move(ref_noise);
  }
  calibration::CalibrationMasters masters;
  {
    // Each master image is read only when the metadata declares its shape, in the writer's bias,
    // dark, flat order.
    QUORB_ASSIGN_OR_RETURN(auto bias, read_optional_image(in, m.calibration.bias));
    masters.bias = std::move(bias);
    QUORB_ASSIGN_OR_RETURN(auto dark, read_optional_image(in, m.calibration.dark_signal));
    masters.dark_signal = std::move(dark);
    QUORB_ASSIGN_OR_RETURN(auto flat, read_optional_image(in, m.calibration.flat_response));
    masters.flat_response = std::move(flat);
  }
  std::vector<std::byte> ledger;
  std::optional<std::vector<std::byte>> weight_records;
  std::optional<std::vector<std::optional<registration::PolynomialWarp>>> warps;
  if (version >= 3) {
    QUORB_ASSIGN_OR_RETURN(auto section, read_section(in, "admitted-frame ledger is too large",
                                                      "admitted-frame ledger is truncated"));
    ledger = std::move(section);
    // When a check is supplied, the ledger is checked against the accepted-frame count before
    // later sections are read, so a bad ledger stops the read early.
    if (check_ledger) QUORB_TRY(check_ledger(ledger, m.accepted_frames));
    if (version >= 4) {
      QUORB_ASSIGN_OR_RETURN(auto records, read_section(in, "frame weight records"));
      weight_records = std::move(records);
    }
    // Warps are present only when the metadata says so; bytes that do not decode fail the read
    // with the decoder's message.
    if (m.frame_warps) {
      QUORB_ASSIGN_OR_RETURN(auto bytes, read_section(in, "frame warps"));
      auto decoded = registration::decode_frame_warps(bytes);
      if (!decoded) return std::unexpected(decoded.error().message());
      warps = std::move(*decoded);
    }
  }
  QUORB_ASSIGN_OR_RETURN(auto alignment, read_optional_image(in, m.alignment_reference));
  return Restored{std::move(reference),      std::move(acc),       std::move(noise),
                  std::move(masters),        std::move(alignment), std::move(ledger),
                  std::move(weight_records), std::move(warps)};
}

// Steps after the stream has ended where it should: plane checks, masters, header cards.
std::expected<ContextContents, std::string> assemble(std::uint32_t version, ContextMetadata m,
                                                     Restored r) {
  // Runs the same plane and weight checks as a save, now on what the file supplied.
  const stack::Accumulator& a = r.accumulator;
  QUORB_TRY(validate_live_arrays(*m.reference.sample_count(), a.mean.span(), a.second_moment.span(),
                                 a.coverage.span(), a.rejection.span(), m.accepted_frames));
  std::optional<std::span<const float>> sums;
  if (a.weight_sums) sums = a.weight_sums->span();
  QUORB_TRY(validate_weights(m.options.weighting.weighted(), m.reference.channels,
                             a.coverage.span(), sums, r.noise));
  calibration::CalibrationMasters& masters = r.masters;
  const CalibrationMetadata& cal = m.calibration;
  // The master images came from the stream; their signatures, dark exposure and scaling flag come
  // from the metadata and must be restored before any check below reads them.
  masters.bias_signature = cal.bias_signature;
  masters.dark_exposure_seconds = cal.dark_exposure_seconds;
  masters.dark_scaling_safe = cal.dark_scaling_safe;
  masters.dark_signature = cal.dark_signature;
  masters.flat_signature = cal.flat_signature;
  // Converts each saved layout record back to a layout; an absent record leaves the master without
  // one, and a record that does not convert fails the read.
  for (auto [saved, layout] : {std::pair{&cal.dark_bayer, &masters.dark_bayer},
                               std::pair{&cal.flat_bayer, &masters.flat_bayer}}) {
    if (!*saved) continue;
    QUORB_ASSIGN_OR_RETURN(auto l, records::bayer_layout_from(**saved));
    *layout = l;
  }
  // With signatures restored, the masters must agree with each other and with the reference;
  // reference_integrated is the negation of external_reference, as view() also reports it.
  if (auto c = masters.validate_master_set_signatures(); !c)
    return std::unexpected(c.error().message());
  QUORB_TRY(validate_calibration(r.reference, masters, !m.external_reference));

  // Rebuilds the header cards from their saved form; the frame metadata is used as saved when
  // present, else derived from those cards and the reference's shape.
  std::vector<quorb_fits::HeaderCard> cards;
  cards.reserve(m.reference_headers.size());
  for (const auto& card : m.reference_headers)
    cards.push_back({card.name, card.value.to_header_value()});
  fits::FrameMetadata frame_metadata =
      m.reference_metadata
          ? *m.reference_metadata
          : fits::metadata_from_headers(
                cards,
                fits::FrameShape{r.reference.width(), r.reference.height(), r.reference.channels()},
                std::nullopt, std::nullopt);
  std::vector<std::filesystem::path> inputs(m.input_paths.begin(), m.input_paths.end());
  std::optional<std::filesystem::path> reference_path;
  if (m.reference_image_path) reference_path = *m.reference_image_path;
  return ContextContents{version,
                         std::move(m),
                         std::move(r.reference),
                         std::move(r.accumulator),
                         std::move(r.noise),
                         std::move(masters),
                         std::move(r.alignment),
                         std::move(reference_path),
                         std::move(cards),
                         std::move(frame_metadata),
                         std::move(inputs),
                         std::move(r.ledger),
                         std::move(r.weight_records),
                         std::move(r.warps)};
}

std::expected<ContextContents, std::string> read_file(const std::filesystem::path& path,
                                                      const LedgerCheck& check_ledger) {
  // The file is an 8-byte magic, a 4-byte little-endian version from 1 to 4, then a payload read
  // through PayloadReader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(quorb_base::IoError::from_errno().message());
  PayloadReader in(fd);
  std::array<std::byte, 8> magic{};
  QUORB_TRY(in.read_plain(magic));
  if (std::memcmp(magic.data(), kMagic.data(), magic.size()) != 0)
    return std::unexpected("not a Quorb live-stack context");
  std::array<std::byte, 4> word{};
  QUORB_TRY(in.read_plain(word));
  const std::uint32_t version = quorb_base::load_le<std::uint32_t>(word.data());
  if (version < 1 || version > 4)
    return std::unexpected("unsupported context format version " + std::to_string(version));
  // declared_size may be absent; when present, it also bounds the declared samples below.
  QUORB_ASSIGN_OR_RETURN(auto content_size, in.declared_size());

  QUORB_ASSIGN_OR_RETURN(auto length, read_u64(in));
  // The length is checked against kMaxMetadataBytes before the string is allocated, so a large
  // declared length cannot force a large allocation.
  if (length > kMaxMetadataBytes) return std::unexpected("context metadata is too large");
  std::string text(static_cast<std::size_t>(length), '\0');
  QUORB_TRY(in.read(std::as_writable_bytes(std::span(text))));
  auto metadata = metadata_from_json(text);
  if (!metadata) {
    // The parser quotes what it read, which need not be UTF-8; messages always are.
    const quorb_json::ReadError& e = metadata.error();
    // When the error has a line position its formatted message is used, otherwise its text;
    // utf8_lossy makes either one valid UTF-8.
    return std::unexpected(quorb_base::utf8_lossy(e.at.line != 0 ? e.message() : e.text));
  }
  // validate runs before sample_count is dereferenced and before any size is computed from the
  // shapes.
  QUORB_TRY(metadata->validate(version));

  // Everything the shapes declare must fit what the rest of the file can expand to and what the
  // frame says it holds, before any plane is filled; the planes fill only as their bytes arrive.
  const std::uint64_t n = *metadata->reference.sample_count();
  const auto declared = declared_bytes(*metadata, version, n);
  if (!declared) return std::unexpected("context image dimensions overflow");
  // The min keeps the subtraction from wrapping: with a content size of 1000 and a position of
  // 1200, the room left is 0, not a huge unsigned value.
  if (*declared > in.deliverable() ||
      (content_size && *declared > *content_size - std::min(*content_size, in.position())))
    return std::unexpected("context declares more samples than its payload holds");
  // A small file of compressed zeros can honestly expand some 30,000-fold: what it may fill is
  // bounded by the memory there is as well.
  if (*declared > read_memory_limit()) return std::unexpected(std::string(kPlaneMemoryMessage));

  QUORB_ASSIGN_OR_RETURN(auto elements, read_elements(in, *metadata, version, check_ledger));
  // Any bytes left after the last element fail the read.
  QUORB_TRY(in.expect_end());
  return assemble(version, std::move(*metadata), std::move(elements));
}

Message write_file(const std::filesystem::path& path, const ContextSource& s,
                   std::uint32_t version) {
  // Refuses any path that paths_refer_to_same_file matches to an input or to the reference image,
  // before anything is checked or created.
  const auto same = [&path](const std::filesystem::path& p) {
    return quorb_base::paths::paths_refer_to_same_file(p, path);
  };
  bool protected_path = std::any_of(s.input_paths.begin(), s.input_paths.end(), same);
  if (s.reference_image_path != nullptr)
    protected_path = protected_path || same(*s.reference_image_path);
  if (protected_path)
    return std::unexpected("context path must not replace a stack input or calibration master");
  // Every check and size limit runs before the replacing file is created.
  QUORB_TRY(check_stack(s, version));
  QUORB_ASSIGN_OR_RETURN(auto metadata, ContextMetadata::from_state(s, version));
  const std::string text = to_json(metadata);
  if (text.size() > kMaxMetadataBytes) return std::unexpected("context metadata is too large");
  if (s.ledger.size() > kMaxSectionBytes)
    return std::unexpected("admitted-frame ledger is too large");
  std::vector<std::byte> warps;
  if (metadata.frame_warps) {
    warps = registration::encode_frame_warps(s.frame_warps);
    if (warps.size() > kMaxSectionBytes) return std::unexpected("frame warps are too large");
  }
  // A version 4 save needs weight records within the section limit.
  if (version >= 4 && (!s.weight_records || s.weight_records->size() > kMaxSectionBytes))
    return std::unexpected("frame weight records are too large");

  auto file = quorb_base::ReplacingFile::create(path, quorb_base::TempStyle::kOwnerOnly);
  if (!file) return std::unexpected(file.error().message());
  // The 12-byte head is the magic followed by the little-endian version, the layout read_file
  // checks.
  std::array<std::byte, 12> head{};
  std::memcpy(head.data(), kMagic.data(), kMagic.size());
  quorb_base::store_le<std::uint32_t>(head.data() + 8, version);
  if (auto r = file->write(head); !r) return std::unexpected(r.error().message());
  // The writer is given the payload size up front, computed from the same inputs and flags that
  // write_payload receives.
  PayloadWriter out(*file,
                    payload_size(s, version, text.size(), warps.size(), metadata.frame_warps));
  QUORB_TRY(write_payload(out, s, version, text, warps, metadata.frame_warps));
  QUORB_TRY(out.finish());
  // commit runs only after every payload write and finish have succeeded.
  if (auto r = file->commit(); !r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

Error context_read_error(const std::filesystem::path& path, std::string message) {
  return Error::with_path(Error::Kind::kReadContext, path, std::move(message));
}

Error context_write_error(const std::filesystem::path& path, std::string message) {
  return Error::with_path(Error::Kind::kWriteContext, path, std::move(message));
}

void set_read_memory_limit(std::uint64_t bytes) noexcept {
  // Relaxed ordering is enough here: the limit is a single value read on its own, and no other
  // data is published through it.
  memory_limit.store(bytes, std::memory_order_relaxed);
}

std::uint64_t read_memory_limit() noexcept {
  const std::uint64_t set = memory_limit.load(std::memory_order_relaxed);
  // Zero, the initial value, falls back to the machine's physical memory.
  return set != 0 ? set : quorb_base::limits::physical_memory_bytes();
}

std::uint32_t version_for(const ContextSource& stack) {
  // Saves use version 4 for a weighted stack and 3 otherwise, never 1 or 2.
  return stack.accumulator.weighted() ? 4 : 3;
}

std::expected<void, Error> write_version(const std::filesystem::path& path,
                                         const ContextSource& stack, std::uint32_t version) {
  // Wraps any message as a kWriteContext error that carries the path.
  auto r = write_file(path, stack, version);
  if (!r) return std::unexpected(context_write_error(path, std::move(r.error())));
  return {};
}

std::expected<void, Error> write(const std::filesystem::path& path, const ContextSource& stack) {
  return write_version(path, stack, version_for(stack));
}

std::expected<ContextContents, Error> read(const std::filesystem::path& path,
                                           const LedgerCheck& check_ledger) {
  // Wraps any message as a kReadContext error that carries the path.
  auto r = read_file(path, check_ledger);
  if (!r) return std::unexpected(context_read_error(path, std::move(r.error())));
  return std::move(*r);
}

// The returned source borrows from this object: its spans and pointers refer into these members,
// so the contents must outlive the view.
ContextSource ContextContents::view() const {
  return ContextSource{
      .options = metadata.options,
      .input_mode = metadata.input_mode,
      .reference = reference,
      .accumulator = accumulator,
      .reference_noise = reference_noise,
      .masters = masters,
      .reference_integrated = !metadata.external_reference,
      .alignment_image = alignment_image ? &*alignment_image : nullptr,
      .reference_image_path = reference_image_path ? &*reference_image_path : nullptr,
      .reference_headers = reference_headers,
      .reference_metadata = &reference_metadata,
      .accepted_frames = metadata.accepted_frames,
      .rejected_frames = metadata.rejected_frames,
      .input_paths = input_paths,
      .ledger = ledger,
      .weight_records = weight_records ? std::optional<std::span<const std::byte>>(*weight_records)
                                       : std::nullopt,
      .frame_warps =
          frame_warps ? std::span<const std::optional<registration::PolynomialWarp>>(*frame_warps)
                      : std::span<const std::optional<registration::PolynomialWarp>>(),
  };
}

}  // namespace quorb_stacking::context
