// Building the active master set: kind checks, master darks, bias removal, flat normalization,
// loading from files and the sensor agreement of the masters.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/text.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking {
namespace {

using calibration::FrameSignature;
using fits::FrameSourceRole;

// The chunk size, in samples, that parallel_for uses for in-place subtraction.
constexpr std::size_t kSubtractGrain = 1 << 16;
// The chunk size, in pixels, used when dividing one channel by its response.
constexpr std::size_t kDivisionPixels = 16384;
// The number of pixels per channel that the median is roughly sampled from.
constexpr std::size_t kMedianTarget = 200000;

Error calibration_error(std::string message) {
  return Error::with_message(Error::Kind::kCalibration, std::move(message));
}

bool role_fits(std::string_view kind, FrameSourceRole role) {
  // A frame with an unknown role is accepted for any kind. A kind string other than the three
  // names is always rejected.
  if (role == FrameSourceRole::kUnknown) return true;
  if (quorb_base::iequals_ascii(kind, "BIAS")) return role == FrameSourceRole::kBias;
  if (quorb_base::iequals_ascii(kind, "DARK"))
    return role == FrameSourceRole::kDark || role == FrameSourceRole::kDarkFlat;
  if (quorb_base::iequals_ascii(kind, "FLAT")) return role == FrameSourceRole::kFlat;
  return false;
}

// The first card of the keyword decides; a value that is not logical counts as false.
bool first_card_true(const fits::FitsFrame& frame, std::string_view keyword) {
  const quorb_fits::HeaderValue* v = quorb_fits::find_card(frame.cards, keyword);
  return v && v->is_true();
}

void subtract_in_place(quorb_raster::LinearImage& target, const quorb_raster::LinearImage& bias) {
  const std::span<float> t = target.samples();
  const std::span<const float> b = bias.samples();
  // The bias must have at least as many samples as the target; create checks the shapes before
  // calling this.
  quorb_base::pool::parallel_for(0, t.size(), kSubtractGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) t[i] -= b[i];
  });
}

bool same_shape(const quorb_raster::LinearImage& a, const quorb_raster::LinearImage& b) {
  return a.width() == b.width() && a.height() == b.height() && a.channels() == b.channels();
}

}  // namespace

std::expected<void, Error> fits::FitsFrame::validate_master_kind(std::string_view kind) const {
  for (const HeaderCard& card : cards) {
    // Only the first card with this keyword is looked at. The break below stops at it whatever its
    // value.
    if (card.keyword != "ZOVURAZI") continue;
    // A value that is not a string declares nothing and passes. A string must be four characters
    // and match the kind in any case.
    if (card.value.is_string()) {
      const std::string& declared = card.value.text();
      if (declared.size() != 4 || !quorb_base::iequals_ascii(declared, kind))
        return std::unexpected(calibration_error("expected a " + std::string(kind) +
                                                 " master but FITS declares " + declared));
    }
    break;
  }
  const FrameSourceRole role = metadata().role;
  // The metadata role is checked after the card, so a frame can pass the card check and still fail
  // on its role.
  if (!role_fits(kind, role))
    return std::unexpected(calibration_error("expected a " + std::string(kind) +
                                             " master but frame metadata declares " +
                                             std::string(fits::role_name(role))));
  return {};
}

namespace calibration {

std::expected<MasterDark, Error> MasterDark::from_fits_frame(
    fits::FitsFrame frame, std::optional<double> exposure_override) {
  // The frame's kind is checked before anything is taken out of it.
  QUORB_TRY(frame.validate_master_kind("DARK"));
  const std::optional<image::BayerLayout> layout = frame.layout();
  const bool bias_subtracted = first_card_true(frame, "BIASSUB");
  // The override, when given, replaces the header exposure of the master.
  return MasterDark{exposure_override ? exposure_override : frame.exposure, std::move(frame.image),
                    layout, bias_subtracted};
}

FrameSignature image_signature(const quorb_raster::LinearImage& image,
                               std::optional<double> exposure_seconds,
                               std::optional<quorb_fits::BayerPattern> pattern) {
  FrameSignature s;
  s.width = static_cast<std::int64_t>(image.width());
  s.height = static_cast<std::int64_t>(image.height());
  s.channels = static_cast<std::int64_t>(image.channels());
  s.exposure_seconds = exposure_seconds;
  if (pattern) s.bayer_pattern = std::string(quorb_fits::bayer::name(*pattern));
  return s;
}

std::expected<void, Error> normalize_flat_response(quorb_raster::LinearImage& flat) {
  const std::size_t channels = flat.channels();
  const std::size_t pixels = flat.width() * flat.height();
  const std::span<float> s = flat.samples();
  // Sampling every step-th pixel keeps the median near kMedianTarget pixels. For example,
  // 24,000,000 pixels give a step of 120 and 200,000 samples, and any image under 400,000 pixels
  // uses a step of 1.
  const std::size_t step = std::max<std::size_t>(1, pixels / kMedianTarget);
  std::vector<float> kept;
  for (std::size_t c = 0; c < channels; ++c) {
    kept.clear();
    for (std::size_t k = 0; k < pixels; k += step) {
      const float v = s[k * channels + c];
      // Samples that are NaN, infinite, zero or negative are left out of the median.
      if (std::isfinite(v) && v > 0.0f) kept.push_back(v);
    }
    const std::optional<float> median = quorb_stats::median_in_place(kept);
    // A channel with no usable sample fails the whole set instead of dividing by nothing.
    if (!median)
      return std::unexpected(calibration_error("flat master channel " + std::to_string(c) +
                                               " has no positive finite response"));
    const float response = *median;
    quorb_base::pool::parallel_for(0, pixels, kDivisionPixels, [&](std::size_t lo, std::size_t hi) {
      // Dividing by the sampled median brings that channel's typical response to about 1, one
      // channel at a time.
      for (std::size_t p = lo; p < hi; ++p) s[p * channels + c] /= response;
    });
  }
  return {};
}

std::expected<CalibrationMasters, Error> CalibrationMasters::create(
    std::optional<quorb_raster::LinearImage> bias, std::optional<MasterDark> dark,
    std::optional<MasterFlat> flat) {
  // A missing exposure is allowed. When one is present it must be finite and greater than zero.
  if (dark && dark->exposure_seconds &&
      !(std::isfinite(*dark->exposure_seconds) && *dark->exposure_seconds > 0))
    return std::unexpected(
        calibration_error("master-dark exposure must be a positive finite number"));
  // A dark that already had its bias removed needs a bias to remove that pedestal from the light
  // frames.
  if (!bias && dark && dark->bias_subtracted)
    return std::unexpected(
        calibration_error("a bias-subtracted master dark requires a master bias to remove the "
                          "light frame's bias pedestal"));
  std::vector<const quorb_raster::LinearImage*> images;
  if (bias) images.push_back(&*bias);
  if (dark) images.push_back(&dark->image);
  if (flat) images.push_back(&flat->image);
  // Every present master is compared with the first one, so any two that differ in width, height
  // or channels fail.
  for (const quorb_raster::LinearImage* i : images)
    if (!same_shape(*i, *images.front()))
      return std::unexpected(calibration_error(
          "bias, dark, and flat masters must have matching dimensions and channels"));

  CalibrationMasters set;
  const auto pattern = [](const std::optional<image::BayerLayout>& l) {
    return l ? std::optional(l->pattern) : std::nullopt;
  };
  // Signatures are made from the images here. from_fits_paths later replaces them with the
  // headers' own signatures.
  if (bias) set.bias_signature = image_signature(*bias, std::nullopt, std::nullopt);
  if (dark) {
    set.dark_signature = image_signature(dark->image, dark->exposure_seconds, pattern(dark->bayer));
    // From here on the stored dark holds no bias, whether it arrived bias-subtracted or the bias
    // is removed now.
    if (bias && !dark->bias_subtracted) subtract_in_place(dark->image, *bias);
    // Scaling a dark by exposure needs both a known exposure and a dark with no bias. Otherwise no
    // exposure is recorded for scaling.
    set.dark_scaling_safe = dark->exposure_seconds && (bias || dark->bias_subtracted);
    if (set.dark_scaling_safe) set.dark_exposure_seconds = dark->exposure_seconds;
    set.dark_bayer = dark->bayer;
  }
  if (flat) {
    set.flat_signature = image_signature(flat->image, std::nullopt, pattern(flat->bayer));
    // Both layouts must be known before they are compared, so a missing layout never fails this
    // check.
    if (dark && dark->bayer && flat->bayer && *dark->bayer != *flat->bayer)
      return std::unexpected(
          calibration_error("master dark and flat have different Bayer layouts"));
    // A flat whose header marks it as already calibrated keeps its values; otherwise the bias
    // comes off before normalization.
    if (bias && !flat->already_calibrated) subtract_in_place(flat->image, *bias);
    // Normalizing after bias removal makes the median the response above the pedestal.
    QUORB_TRY(normalize_flat_response(flat->image));
    set.flat_bayer = flat->bayer;
    set.flat_response = std::move(flat->image);
  }
  // The dark image moves into the set only after the flat checks, which still read the dark's
  // Bayer layout.
  if (dark) set.dark_signal = std::move(dark->image);
  set.bias = std::move(bias);
  return set;
}

std::expected<CalibrationMasters, Error> CalibrationMasters::from_fits_paths(
    const std::optional<std::filesystem::path>& bias_path,
    const std::optional<std::filesystem::path>& dark_path,
    const std::optional<std::filesystem::path>& flat_path,
    std::optional<double> dark_exposure_override) {
  // Every file is read before the first check.
  std::optional<fits::FitsFrame> bias, dark, flat;
  if (bias_path) {
    QUORB_ASSIGN_OR_RETURN(bias, fits::FitsFrame::open(*bias_path));
  }
  if (dark_path) {
    QUORB_ASSIGN_OR_RETURN(dark, fits::FitsFrame::open(*dark_path));
  }
  if (flat_path) {
    QUORB_ASSIGN_OR_RETURN(flat, fits::FitsFrame::open(*flat_path));
  }

  std::optional<FrameSignature> bias_signature, dark_signature, flat_signature;
  std::optional<quorb_raster::LinearImage> bias_image;
  if (bias) {
    QUORB_TRY(bias->validate_master_kind("BIAS"));
    bias_signature = bias->metadata().signature;
    bias_image = std::move(bias->image);
  }
  std::optional<MasterDark> master_dark;
  if (dark) {
    dark_signature = dark->metadata().signature;
    // The override is also written into the signature, so the signature checks see the same
    // exposure as the master.
    if (dark_exposure_override) dark_signature->exposure_seconds = dark_exposure_override;
    // from_fits_frame checks the DARK kind itself, so no separate check is needed here.
    QUORB_ASSIGN_OR_RETURN(master_dark,
                           MasterDark::from_fits_frame(std::move(*dark), dark_exposure_override));
  }
  std::optional<MasterFlat> master_flat;
  if (flat) {
    // The signature is taken before the image is moved out of the frame.
    flat_signature = flat->metadata().signature;
    QUORB_TRY(flat->validate_master_kind("FLAT"));
    // Any one of the three flags counts as calibrated, and create then skips subtracting the bias
    // from the flat.
    const bool calibrated = first_card_true(*flat, "BIASSUB") ||
                            first_card_true(*flat, "DARKSUB") || first_card_true(*flat, "FLATNORM");
    const std::optional<image::BayerLayout> layout = flat->layout();
    master_flat = MasterFlat{std::move(flat->image), layout, calibrated};
  }
  QUORB_ASSIGN_OR_RETURN(
      CalibrationMasters set,
      create(std::move(bias_image), std::move(master_dark), std::move(master_flat)));
  // The header signatures replace the ones create built from the images, so the sensor check below
  // compares the files' own metadata.
  set.bias_signature = std::move(bias_signature);
  set.dark_signature = std::move(dark_signature);
  set.flat_signature = std::move(flat_signature);
  QUORB_TRY(set.validate_master_set_signatures());
  return set;
}

std::expected<void, Error> CalibrationMasters::validate_master_set_signatures() const {
  struct Taking {
    const char* name;
    const FrameSignature* signature;
  };
  // A side takes part only when it has both its image and a signature.
  const auto taking = [](const char* name, bool image, const std::optional<FrameSignature>& s) {
    return Taking{name, image && s ? &*s : nullptr};
  };
  const Taking b = taking("bias", bias.has_value(), bias_signature);
  const Taking d = taking("dark", dark_signal.has_value(), dark_signature);
  const Taking f = taking("flat", flat_response.has_value(), flat_signature);
  // Each of the three pairs is checked once. With only a bias present, no pair is compared and the
  // set passes.
  for (const auto& [x, y] : {std::pair{b, d}, std::pair{b, f}, std::pair{d, f}}) {
    if (!x.signature || !y.signature) continue;
    if (!quorb_calibration::matching::sensor_consistent(*x.signature, *y.signature))
      return std::unexpected(calibration_error(std::string("master ") + x.name + " and master " +
                                               y.name +
                                               " have incompatible sensor or readout metadata"));
  }
  return {};
}

}  // namespace calibration
}  // namespace quorb_stacking
