// The master header and the build of a master file.
#include "quorb_stacking/master/master_file.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_base/text.hpp"
#include "quorb_fits/bayer.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/master/builder.hpp"

namespace quorb_stacking::master {
namespace {

using fits::WriteHeaderCard;

// One row of the copy table: the keyword written into the master, and the keywords tried in the
// first input's header, in list order.
struct Alias {
  std::string_view canonical;
  std::initializer_list<std::string_view> searched;
};

// The first input's cards copied into a master, each under its canonical keyword; the first
// searched keyword present decides (EXPTIME prefers XPOSURE).
const Alias kAliases[] = {
    {"INSTRUME", {"INSTRUME", "CAMERA"}},
    {"TELESCOP", {"TELESCOP", "TELESCOPE"}},
    {"XBINNING", {"XBINNING", "CCDXBIN"}},
    {"YBINNING", {"YBINNING", "CCDYBIN"}},
    {"XPIXSZ", {"XPIXSZ"}},
    {"YPIXSZ", {"YPIXSZ"}},
    {"GAIN", {"GAIN"}},
    {"EGAIN", {"EGAIN"}},
    {"OFFSET", {"OFFSET"}},
    {"CCD-TEMP", {"CCD-TEMP", "SET-TEMP"}},
    {"READOUTM", {"READOUTM", "READMODE", "READOUT"}},
    {"FILTER", {"FILTER"}},
    {"FOCALLEN", {"FOCALLEN", "FOCALLENGTH", "FOCAL"}},
    {"ROTATANG", {"ROTATANG", "ROTATOR", "ROTPOS"}},
    {"EXPTIME", {"XPOSURE", "EXPTIME", "EXPOSURE"}},
    {"DATE-OBS", {"DATE-OBS", "DATE-BEG", "DATE-AVG"}},
    {"BAYERPAT", {"BAYERPAT"}},
    {"XBAYROFF", {"XBAYROFF"}},
    {"YBAYROFF", {"YBAYROFF"}},
    {"ROWORDER", {"ROWORDER"}},
};

// A count of 2^63 or more is written as 2^63−1, so it stays a valid signed integer card.
std::int64_t clamped(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(count, kMax));
}

// An offset as written: the integer of the same bits, so any stored offset reads back.
std::int64_t offset_value(std::size_t offset) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(offset));
}

// Requires m.bayer to be set. The pattern's rows are swapped only when a ROWORDER card parses as
// bottom-up and the height is even and non-zero. A missing card, any other order, an odd height or
// height 0 keeps the stored pattern.
quorb_fits::BayerPattern written_pattern(const MasterFrame& m) {
  const quorb_fits::BayerPattern p = m.bayer->pattern;
  const std::optional<std::string> order = fits::header_text(m.headers, {"ROWORDER"});
  if (!order) return p;
  const auto parsed = quorb_fits::bayer::parse_row_order(*order);
  const std::size_t h = m.image.height();
  if (parsed == quorb_fits::RowOrder::kBottomUp && h != 0 && h % 2 == 0)
    return quorb_fits::bayer::rows_swapped(p);
  return p;
}

// Keywords match case-insensitively in ASCII, and the earliest matching card wins. Returns nullptr
// when none matches.
const quorb_fits::HeaderCard* first_named(std::span<const quorb_fits::HeaderCard> cards,
                                          std::string_view keyword) {
  for (const quorb_fits::HeaderCard& c : cards)
    if (quorb_base::iequals_ascii(c.keyword, keyword)) return &c;
  return nullptr;
}

void append_copies(std::vector<WriteHeaderCard>& out,
                   std::span<const quorb_fits::HeaderCard> first) {
  for (const Alias& row : kAliases) {
    // A canonical keyword already in out is not copied again: EXPTIME written from
    // exposure_seconds, or BAYERPAT and the offsets written from the layout, take precedence over
    // the first input's cards. This test compares exactly, not case-insensitively.
    const bool present = std::any_of(out.begin(), out.end(), [&](const WriteHeaderCard& c) {
      return c.keyword == row.canonical;
    });
    if (present) continue;
    const quorb_fits::HeaderCard* found = nullptr;
    // The search-list order decides, not the card order: with both EXPTIME and XPOSURE present,
    // the XPOSURE value is copied.
    for (std::string_view k : row.searched)
      if ((found = first_named(first, k))) break;
    if (!found) continue;
    // When value_card yields nothing for the found value, that keyword is simply left out.
    if (auto card = fits::value_card(std::string(row.canonical), found->value))
      out.push_back(std::move(*card));
  }
}

}  // namespace

std::vector<WriteHeaderCard> master_header_cards(const MasterFrame& m) {
  using namespace fits;
  std::vector<WriteHeaderCard> out;
  // The fixed cards come first and append_copies runs last. This order is what lets the presence
  // test in append_copies see every keyword already written.
  out.push_back(string_card("ZOVURAZI", std::string(kind_card(m.kind)), "Quorb master frame kind"));
  out.push_back(integer_card("QUORBVR", 1, "Quorb master header schema"));
  out.push_back(integer_card("NCOMBINE", static_cast<std::int64_t>(m.input_frames),
                             "integrated calibration frames"));
  out.push_back(logical_card("BIASSUB", m.bias_subtracted, "bias pedestal already removed"));
  out.push_back(logical_card("DARKSUB", m.dark_subtracted, "dark or dark-flat already removed"));
  out.push_back(logical_card("FLATNORM", m.normalized, "flat response normalized before combine"));
  out.push_back(string_card("REJMETH", std::string(rejection_name(m.rejection)),
                            "temporal sample rejection method"));
  out.push_back(float_card("CLIPLOW", m.sigma_low, "low sigma threshold"));
  out.push_back(float_card("CLIPHIGH", m.sigma_high, "high sigma threshold"));
  out.push_back(integer_card("CLIPREJ", clamped(m.rejected_samples), "rejected input samples"));
  out.push_back(integer_card("CLIPACC", clamped(m.accepted_samples), "accepted input samples"));
  out.push_back(
      integer_card("CLIPFBK", clamped(m.fallback_pixels), "pixels using the fallback center"));
  out.push_back(
      logical_card("STARMASK", m.star_mask.has_value(), "native per-input flat star masks"));
  out.push_back(
      integer_card("MASKSAMP", clamped(m.masked_samples), "input samples excluded by masks"));
  // Without an exposure no EXPTIME is written here, so the first input's XPOSURE, EXPTIME or
  // EXPOSURE may be copied under EXPTIME instead.
  if (m.exposure_seconds)
    out.push_back(float_card("EXPTIME", *m.exposure_seconds, "master dark exposure seconds"));
  if (m.bayer) {
    out.push_back(string_card("BAYERPAT", std::string(quorb_fits::bayer::name(written_pattern(m))),
                              "raw color-filter-array layout"));
    out.push_back(
        integer_card("XBAYROFF", offset_value(m.bayer->x_offset), "CFA horizontal origin offset"));
    out.push_back(
        integer_card("YBAYROFF", offset_value(m.bayer->y_offset), "CFA vertical origin offset"));
  }
  append_copies(out, m.headers);
  return out;
}

// Runs its steps in a fixed order: load the bias, load the dark, build, then write. The first
// failing step returns its error, and nothing after it runs.
std::expected<MasterFrame, Error> build_master_file(const MasterFileRequest& q) {
  MasterBuildOptions options;
  options.exposure_seconds = q.exposure;
  options.sigma_low = q.sigma_low;
  options.sigma_high = q.sigma_high;
  options.cancel = q.cancel;
  if (q.bias) {
    QUORB_ASSIGN_OR_RETURN(fits::FitsFrame frame, fits::FitsFrame::open(*q.bias));
    // The kind is checked before the image is moved into the options, so a non-BIAS master is
    // never subtracted.
    QUORB_TRY(frame.validate_master_kind("BIAS"));
    options.bias = std::move(frame.image);
  }
  if (q.dark) {
    QUORB_ASSIGN_OR_RETURN(fits::FitsFrame frame, fits::FitsFrame::open(*q.dark));
    // dark_exposure, when given, is passed on to the conversion in place of the dark's own
    // exposure.
    QUORB_ASSIGN_OR_RETURN(calibration::MasterDark dark, calibration::MasterDark::from_fits_frame(
                                                             std::move(frame), q.dark_exposure));
    options.dark_flat = std::move(dark);
  }
  QUORB_ASSIGN_OR_RETURN(MasterFrame master, build_master(q.images, q.kind, options));
  // The header is built from the finished master, so its counts are the ones the build produced.
  QUORB_TRY(fits::write_linear_fits_f32(q.output, master.image, master_header_cards(master)));
  return master;
}

}  // namespace quorb_stacking::master
