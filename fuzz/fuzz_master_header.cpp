// Fuzz driver of the master calibration frame readers: one FITS file opened as the master bias,
// dark (with and without an exposure override) and flat of a set, its kind checked against each
// kind, and a set of all three from the same file checked for one sensor.
#include <optional>

#include "fuzz_input.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/fits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stacking = quorb_stacking;
  const quorb_fuzz::TempInput input(data, size, ".fits");
  auto frame = stacking::fits::FitsFrame::open(input.path());
  if (!frame) return 0;
  (void)frame->metadata();
  for (const char* kind : {"BIAS", "DARK", "FLAT", "dark"}) (void)frame->validate_master_kind(kind);
  using Masters = stacking::calibration::CalibrationMasters;
  const std::optional<std::filesystem::path> path = input.path();
  if (auto set = Masters::from_fits_paths(path, std::nullopt, std::nullopt, std::nullopt))
    (void)set->validate_master_set_signatures();
  (void)Masters::from_fits_paths(std::nullopt, path, std::nullopt, std::nullopt);
  (void)Masters::from_fits_paths(std::nullopt, path, std::nullopt, 30.0);
  (void)Masters::from_fits_paths(std::nullopt, std::nullopt, path, std::nullopt);
  (void)Masters::from_fits_paths(path, path, path, std::nullopt);
  return 0;
}
