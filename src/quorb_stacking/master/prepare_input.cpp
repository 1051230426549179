// Master input preparation: set checks, master-build calibration, saturation seeds, star masks
// and flat normalization of one raw calibration frame.
#include "quorb_stacking/master/prepare_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/text.hpp"
#include "quorb_imgproc/components.hpp"
#include "quorb_stacking/master/leave_one_out.hpp"
#include "quorb_stacking/master/star_masking.hpp"

namespace quorb_stacking::master {
namespace {

using fits::FrameSourceRole;
using quorb_fits::HeaderCard;
using quorb_fits::HeaderValue;

// The keywords whose values must agree across a calibration set. Alias spellings such as CAMERA
// and CCDXBIN are listed separately, so each one is compared on its own. FILTER counts only for
// flats.
constexpr std::array<std::string_view, 15> kComparedKeywords = {
    "INSTRUME", "CAMERA", "XBINNING", "YBINNING", "CCDXBIN",  "CCDYBIN",  "XPIXSZ", "YPIXSZ",
    "GAIN",     "EGAIN",  "OFFSET",   "CCD-TEMP", "SET-TEMP", "READOUTM", "FILTER"};
// The largest finite float. A ceiling above it cannot be stored as a float and is refused.
constexpr double kFloatMax = 3.4028234663852886e+38;

Error calibration(std::string text) {
  return Error::with_message(Error::Kind::kCalibration, std::move(text));
}

// Trims the six ASCII whitespace characters from both ends.
std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Matches the name without regard to case, so a card written "Saturate" still counts.
const HeaderValue* first_card_ignoring_case(std::span<const HeaderCard> cards,
                                            std::string_view name) {
  for (const HeaderCard& c : cards) {
    if (quorb_base::iequals_ascii(c.keyword, name)) return &c.value;
  }
  return nullptr;
}

// A frame whose role is unknown is always accepted. A dark master also accepts dark-flat frames.
// The final return only covers values outside the enum.
bool roles_accepted(MasterKind kind, FrameSourceRole role) {
  if (role == FrameSourceRole::kUnknown) return true;
  switch (kind) {
    case MasterKind::kBias:
      return role == FrameSourceRole::kBias;
    case MasterKind::kDark:
      return role == FrameSourceRole::kDark || role == FrameSourceRole::kDarkFlat;
    case MasterKind::kFlat:
      return role == FrameSourceRole::kFlat;
  }
  return false;
}

// Values of different kinds never agree, and a NaN never agrees. Temperatures agree within 1
// degree. Other numbers agree within a relative 1e-6 with an absolute floor of 1e-6: gains of 100
// and 100.00005 agree because 5e-5 ≤ 1e-4. Text is compared without case.
bool headers_agree(std::string_view keyword, const ComparableHeader& a, const ComparableHeader& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const double* x = std::get_if<double>(&a.value)) {
    const double y = std::get<double>(b.value);
    if (std::isnan(*x) || std::isnan(y)) return false;
    const double diff = std::fabs(*x - y);
    if (keyword == "CCD-TEMP" || keyword == "SET-TEMP") return diff <= 1.0;
    return diff <= std::max(1e-06 * std::max(std::fabs(*x), std::fabs(y)), 1e-06);
  }
  if (const auto* t = std::get_if<ComparableHeader::Text>(&a.value))
    return quorb_base::iequals_ascii(t->text, std::get<ComparableHeader::Text>(b.value).text);
  return std::get<bool>(a.value) == std::get<bool>(b.value);
}

// The tolerance is the larger of 0.1% of the bigger magnitude and 0.05 s. For example, 300 and
// 300.25 agree (tolerance 0.3), while 1 and 1.06 do not (tolerance 0.05). A non-finite magnitude
// falls back to the 0.05 s floor.
bool exposures_agree(double a, double b) {
  double magnitude = std::max(std::fabs(a), std::fabs(b));
  if (!std::isfinite(magnitude)) magnitude = 0.0;
  return std::fabs(a - b) <= std::max(0.001 * magnitude, 0.05);
}

std::string dims(std::size_t w, std::size_t h, std::size_t c) {
  return std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(c);
}

// Collects the compared keywords that the frame actually carries, in table order. Keywords the
// reference lacks are therefore never checked on later frames.
std::vector<std::pair<std::string_view, ComparableHeader>> compared_headers(
    std::span<const HeaderCard> cards, MasterKind kind) {
  std::vector<std::pair<std::string_view, ComparableHeader>> out;
  for (std::string_view keyword : kComparedKeywords) {
    if (keyword == "FILTER" && kind != MasterKind::kFlat) continue;
    if (const HeaderValue* v = quorb_fits::find_card(cards, keyword))
      out.emplace_back(keyword, ComparableHeader::from(*v));
  }
  return out;
}

// The checks of a frame against the set's reference, in order.
std::expected<void, Error> check_against(const std::string& name, const fits::FitsFrame& frame,
                                         const fits::FrameMetadata& metadata,
                                         const InputSignature& ref, MasterKind kind) {
  const auto& img = frame.image;
  if (img.width() != ref.width || img.height() != ref.height || img.channels() != ref.channels)
    return std::unexpected(
        calibration(name + " is " + dims(img.width(), img.height(), img.channels()) +
                    " but the calibration set is " + dims(ref.width, ref.height, ref.channels)));
  if (frame.layout() != ref.bayer)
    return std::unexpected(
        calibration(name + " has a different Bayer layout from the calibration set"));
  // Roles are compared only when both the reference and the frame declare one.
  if (ref.role != FrameSourceRole::kUnknown && metadata.role != FrameSourceRole::kUnknown &&
      ref.role != metadata.role)
    return std::unexpected(calibration(
        name + " has role " + std::string(fits::role_name(metadata.role)) +
        " but the calibration set uses " + std::string(fits::role_name(ref.role)) + " frames"));
  if (!quorb_calibration::matching::sensor_consistent(ref.signature, metadata.signature))
    return std::unexpected(calibration(name + " has incompatible sensor or readout metadata"));
  if (kind == MasterKind::kFlat &&
      !quorb_calibration::matching::optics_consistent(ref.signature, metadata.signature, 2.0, 1.0))
    return std::unexpected(calibration(name + " has incompatible optical metadata"));
  for (const auto& [keyword, expected] : ref.headers) {
    const HeaderValue* v = quorb_fits::find_card(frame.cards, keyword);
    // A keyword missing from this frame is skipped rather than treated as a mismatch.
    if (v == nullptr) continue;
    const ComparableHeader got = ComparableHeader::from(*v);
    if (!headers_agree(keyword, expected, got))
      return std::unexpected(calibration(name + " has incompatible " + std::string(keyword) +
                                         " metadata (" + got.display() + " instead of " +
                                         expected.display() + ")"));
  }
  return {};
}

// For darks, if both the frame's exposure and the set's dark exposure are known, they must agree.
// If only one is known and a reference exists, the frame is refused. With no reference yet, a
// mismatch in which exposure is known passes.
std::expected<void, Error> check_exposure(const std::string& name, MasterKind kind,
                                          const MasterBuildOptions& options,
                                          const InputSignature* reference,
                                          std::optional<double> exposure,
                                          std::optional<double> dark_exposure) {
  using quorb_base::format_fixed;
  if (kind == MasterKind::kDark) {
    if (dark_exposure && exposure) {
      if (!exposures_agree(*exposure, *dark_exposure))
        return std::unexpected(calibration(name + " has exposure " + format_fixed(*exposure, 6) +
                                           "s but the dark set uses " +
                                           format_fixed(*dark_exposure, 6) + "s"));
    } else if (reference != nullptr && dark_exposure.has_value() != exposure.has_value()) {
      return std::unexpected(
          calibration(name +
                      " is missing exposure metadata present on the other dark frames; use an "
                      "exposure override"));
    }
  }
  // This check applies only to a flat built with no master bias, using a dark-flat that was not
  // bias-subtracted, and only when both exposures are known. Then the flat's exposure must agree
  // with the dark-flat's.
  if (kind == MasterKind::kFlat && !options.bias && options.dark_flat &&
      !options.dark_flat->bias_subtracted && exposure && options.dark_flat->exposure_seconds) {
    const double dark = *options.dark_flat->exposure_seconds;
    if (!exposures_agree(*exposure, dark))
      return std::unexpected(calibration(name + " uses a " + format_fixed(*exposure, 6) +
                                         "s flat with a " + format_fixed(dark, 6) +
                                         "s dark-flat that still contains bias; matching "
                                         "exposures or a master bias are required"));
  }
  return {};
}

// Returns nullopt for a missing card, a non-numeric value, or a value that is non-finite, zero or
// negative.
std::optional<double> positive_finite(const HeaderValue* v) {
  if (v == nullptr) return std::nullopt;
  const std::optional<double> x = v->as_f64();
  if (x && std::isfinite(*x) && *x > 0) return x;
  return std::nullopt;
}

std::optional<double> number_of(std::span<const HeaderCard> cards, std::string_view keyword) {
  const HeaderValue* v = quorb_fits::find_card(cards, keyword);
  return v ? v->as_f64() : std::nullopt;
}

// Derives the ceiling from the integer range of BITPIX, scaled by BSCALE and BZERO. With BITPIX
// 16, BZERO 32768 and BSCALE 1 the ceiling is 65535. A negative BSCALE uses the raw minimum
// instead: BSCALE −1 with BZERO 0 gives 32768. Any other BITPIX, a zero or non-finite BSCALE, or a
// non-positive result gives nullopt.
std::optional<float> derived_ceiling(std::span<const HeaderCard> cards) {
  const std::optional<double> bitpix = number_of(cards, "BITPIX");
  if (!bitpix) return std::nullopt;
  double raw_min = 0;
  double raw_max = 0;
  if (*bitpix == 8) {
    raw_max = 255;
  } else if (*bitpix == 16) {
    raw_min = -32768;
    raw_max = 32767;
  } else if (*bitpix == 32) {
    raw_min = -2147483648.0;
    raw_max = 2147483647.0;
  } else {
    return std::nullopt;
  }
  const double bscale = number_of(cards, "BSCALE").value_or(1.0);
  if (!std::isfinite(bscale) || bscale == 0) return std::nullopt;
  const double bzero = number_of(cards, "BZERO").value_or(0.0);
  const double ceiling = bzero + bscale * (bscale > 0 ? raw_max : raw_min);
  if (!(ceiling > 0 && std::isfinite(ceiling) && ceiling <= kFloatMax)) return std::nullopt;
  return static_cast<float>(ceiling);
}

}  // namespace

// A string that parses as a number becomes a number, so "100" and 100 compare equal. Other strings
// are trimmed text, and raw values are kept in quoted form.
ComparableHeader ComparableHeader::from(const HeaderValue& value) {
  switch (value.kind()) {
    case HeaderValue::Kind::kLogical:
      return {value.logical_value()};
    case HeaderValue::Kind::kInteger:
    case HeaderValue::Kind::kFloat:
      return {*value.as_f64()};
    case HeaderValue::Kind::kString:
      if (const std::optional<double> x = value.as_f64()) return {*x};
      return {Text{std::string(trim(value.text()))}};
    case HeaderValue::Kind::kRaw:
      return {Text{quorb_base::debug_quoted(value.text())}};
  }
  return {Text{}};
}

std::string ComparableHeader::display() const {
  if (const double* x = std::get_if<double>(&value)) return quorb_base::format_float(*x);
  if (const Text* t = std::get_if<Text>(&value)) return t->text;
  return std::get<bool>(value) ? "true" : "false";
}

// Captures everything later frames are checked against: metadata, the compared headers, the Bayer
// layout and the image shape.
InputSignature InputSignature::of(const PreparedInput& input, MasterKind kind) {
  return InputSignature{
      .signature = input.metadata.signature,
      .is_master = input.metadata.is_master,
      .calibration_state = input.metadata.calibration_state,
      .role = input.metadata.role,
      .headers = compared_headers(input.cards, kind),
      .bayer = input.bayer,
      .width = input.image.width(),
      .height = input.image.height(),
      .channels = input.image.channels(),
      .kind = kind,
  };
}

std::optional<float> saturation_ceiling(std::span<const HeaderCard> cards,
                                        std::optional<float> explicit_ceiling) {
  // The explicit ceiling wins. Otherwise SATURATE is tried, then SATLEVEL; an invalid value moves
  // on to the next keyword. A positive value too large for a float returns nullopt and does not
  // fall through to BITPIX.
  if (explicit_ceiling) return explicit_ceiling;
  for (std::string_view name : {std::string_view("SATURATE"), std::string_view("SATLEVEL")}) {
    if (const std::optional<double> v = positive_finite(first_card_ignoring_case(cards, name))) {
      if (*v > kFloatMax) return std::nullopt;
      return static_cast<float>(*v);
    }
  }
  return derived_ceiling(cards);
}

// Runs on the uncalibrated samples, which are on the scale the header ceiling describes. A pixel
// counts as saturated if any channel reaches the ceiling. Cancellation is polled every 65536
// pixels.
std::expected<SaturationSeeds, Error> saturation_seeds(const quorb_raster::LinearImage& raw,
                                                       float ceiling,
                                                       const StarMaskOptions& options,
                                                       const CancelCallback& cancel) {
  const std::size_t width = raw.width();
  const std::size_t pixels = width * raw.height();
  const std::size_t ch = raw.channels();
  const auto s = raw.samples();
  std::vector<std::uint8_t> saturated(pixels, 0);
  for (std::size_t p = 0; p < pixels; ++p) {
    if (p % 65536 == 0) QUORB_TRY(check_cancel(cancel));
    for (std::size_t k = 0; k < ch; ++k) {
      if (s[p * ch + k] >= ceiling) {
        saturated[p] = 1;
        break;
      }
    }
  }
  SaturationSeeds out;
  // ceiling_known is set only here. When no ceiling is found, the caller keeps default seeds and
  // reports saturation as unknown.
  out.ceiling_known = true;
  const auto components =
      quorb_imgproc::components::connected_components(saturated, width, raw.height());
  // Frees the mask before the component loop, since the components now hold the pixels.
  saturated = {};
  for (const auto& c : components) {
    QUORB_TRY(check_cancel(cancel));
    // A component of three or more pixels becomes a circle at its bounding-box centre. The radius
    // is half the box diagonal times the halo multiplier, but at least the minimum radius. For a
    // 3×3 box, 0.5·√18·1.5 ≈ 3.18, which is raised to 4.
    if (c.pixels.size() > 2) {
      const double cx = (static_cast<double>(c.min_x) + static_cast<double>(c.max_x)) / 2.0;
      const double cy = (static_cast<double>(c.min_y) + static_cast<double>(c.max_y)) / 2.0;
      const double span_x = static_cast<double>(c.max_x - c.min_x + 1);
      const double span_y = static_cast<double>(c.max_y - c.min_y + 1);
      const double radius = std::max(
          0.5 * std::hypot(span_x, span_y) * static_cast<double>(options.halo_radius_multiplier),
          static_cast<double>(options.min_mask_radius));
      out.circles.push_back({cx, cy, radius});
      continue;
    }
    // Components of one or two pixels become seeds instead, each holding the number of its
    // channels at or above the ceiling.
    for (std::size_t p : c.pixels) {
      std::uint64_t count = 0;
      for (std::size_t k = 0; k < ch; ++k) count += s[p * ch + k] >= ceiling ? 1 : 0;
      out.seeds.emplace_back(p, count);
    }
  }
  return out;
}

std::expected<PreparedInput, Error> prepare_input(const std::filesystem::path& path,
                                                  std::expected<fits::FitsFrame, Error> opened,
                                                  MasterKind kind,
                                                  const MasterBuildOptions& options,
                                                  const calibration::CalibrationMasters& masters,
                                                  const InputSignature* reference,
                                                  std::optional<double> dark_exposure) {
  // An error from opening the file is returned unchanged.
  QUORB_TRY(opened);
  fits::FitsFrame frame = std::move(*opened);
  const std::string name = path.string();
  const fits::FrameMetadata metadata = frame.metadata();
  if (metadata.is_master)
    return std::unexpected(calibration(
        name +
        " is already an integrated calibration master; raw calibration inputs are required"));
  const auto& state = metadata.calibration_state;
  if (state.bias_subtracted || state.dark_subtracted || state.flat_normalized)
    return std::unexpected(
        calibration(name +
                    " declares prior calibration; applying master-build calibration again would "
                    "double-calibrate it"));
  if (!roles_accepted(kind, metadata.role))
    return std::unexpected(
        calibration(name + " is a " + std::string(fits::role_name(metadata.role)) +
                    " frame, not a raw " + std::string(kind_name(kind)) + " calibration input"));
  if (reference != nullptr) QUORB_TRY(check_against(name, frame, metadata, *reference, kind));
  // An exposure override replaces the header exposure for every frame.
  const std::optional<double> exposure =
      options.exposure_seconds ? options.exposure_seconds : frame.exposure;
  QUORB_TRY(check_exposure(name, kind, options, reference, exposure, dark_exposure));

  SaturationSeeds seeds;
  if (options.star_masks) {
    if (const std::optional<float> ceiling =
            saturation_ceiling(frame.cards, options.star_masks->saturation)) {
      // Seeds are taken before the masters are applied on the next lines, while the samples still
      // match the raw ceiling.
      QUORB_ASSIGN_OR_RETURN(
          seeds, saturation_seeds(frame.image, *ceiling, *options.star_masks, options.cancel));
    }
  }
  const std::optional<image::BayerLayout> layout = frame.layout();
  QUORB_TRY(masters.apply(frame.image, exposure, layout));
  if (has_non_finite(frame.image.samples()))
    return std::unexpected(calibration(name + " contains non-finite samples after calibration"));

  std::uint64_t unmasked = 0;
  // Computed before the seeds are moved into mask_stars.
  const bool unknown = options.star_masks && !seeds.ceiling_known;
  if (options.star_masks) {
    QUORB_ASSIGN_OR_RETURN(unmasked, star_masking::mask_stars(frame.image, *options.star_masks,
                                                              std::move(seeds), options.cancel));
  }
  // Flats are normalized after masking. With star masks on, a normalization failure is reported as
  // a star-masking error naming the file.
  if (kind == MasterKind::kFlat) {
    auto normalized = calibration::normalize_flat_response(frame.image);
    if (!normalized) {
      if (!options.star_masks) return std::unexpected(std::move(normalized).error());
      return std::unexpected(Error::with_message(
          Error::Kind::kFlatStarMasking,
          name + " has no usable normalization after masking: " + normalized.error().message()));
    }
  }
  // This second non-finite check runs only when star masks are off.
  if (!options.star_masks && has_non_finite(frame.image.samples()))
    return std::unexpected(calibration(name + " contains non-finite samples after calibration"));

  return PreparedInput{
      .exposure = exposure,
      .metadata = metadata,
      .image = std::move(frame.image),
      .cards = std::move(frame.cards),
      .bayer = layout,
      .saturation_unmasked = unmasked,
      .saturation_unknown = unknown,
  };
}

}  // namespace quorb_stacking::master
