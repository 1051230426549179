// A master calibration file: the master header every later use of a master reads, and the
// whole build from exposure paths to the written file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/master/records.hpp"

namespace quorb_stacking::master {

/// The cards written after the writer's structural ones: the 14 cards every master has
/// (ZOVURAZI ... MASKSAMP), EXPTIME when the master has an exposure, BAYERPAT/XBAYROFF/YBAYROFF
/// when it has a colour-filter layout (the pattern mirrored vertically when the first input
/// reads BOTTOM-UP and the height is even and non-zero), then the first input's cards copied
/// under their canonical keywords ("copied from reference frame"). Counts above the largest
/// signed 64-bit integer are written as that integer, except NCOMBINE.
[[nodiscard]] std::vector<fits::WriteHeaderCard> master_header_cards(const MasterFrame& master);

/// One build of a master file.
struct MasterFileRequest {
  std::vector<std::filesystem::path> images;  ///< the exposures, in order
  std::filesystem::path output;
  MasterKind kind = MasterKind::kBias;
  std::optional<std::filesystem::path> bias;  ///< a BIAS master to subtract
  std::optional<std::filesystem::path> dark;  ///< a DARK master (a dark flat) to subtract
  std::optional<double> dark_exposure;        ///< overrides the dark's own exposure
  std::optional<double> exposure;             ///< the master's exposure
  float sigma_low = 3.0F;
  float sigma_high = 3.0F;
  CancelCallback cancel;
};

/// Loads the bias (checked to be a BIAS master) and the dark, builds the master, and writes it
/// with master_header_cards through write_linear_fits_f32 (FITS, or XISF by extension). The
/// output is replaced only by a complete master; every failure is the failing step's error.
[[nodiscard]] std::expected<MasterFrame, Error> build_master_file(const MasterFileRequest& request);

}  // namespace quorb_stacking::master
