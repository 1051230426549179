// CSV answers of the TAP services: the minimal table reader and the three record parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sources/error.hpp"

namespace quorb_sources {

/// Splits a text into lines at "\n"; a "\r" before the "\n" belongs to the line ending; a last
/// line without "\n" counts, and a text ending in "\n" has no empty line after it.
class LineReader {
 public:
  explicit LineReader(std::string_view text) noexcept : rest_(text) {}
  /// The next line without its ending, or none at the end.
  [[nodiscard]] std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
  bool done_ = false;
};

/// The answer's rows read by column name. Cells are split at every comma (no quoting) and
/// trimmed of Unicode white space; header cells also lose their leading and trailing '"'.
class CsvTable {
 public:
  /// Fails with `malformed` when the text has no line.
  [[nodiscard]] static std::expected<CsvTable, Error> create(std::string_view text,
                                                             Error malformed);
  /// The index of the first header cell equal to `name`, or the malformed error.
  [[nodiscard]] std::expected<std::size_t, Error> column(std::string_view name) const;
  /// The next row that is not blank, its trimmed cells in `cells`; false at the end.
  [[nodiscard]] bool next_row(std::vector<std::string_view>& cells);

  [[nodiscard]] const std::vector<std::string_view>& columns() const noexcept { return columns_; }

 private:
  CsvTable(std::vector<std::string_view> columns, LineReader lines, Error malformed)
      : columns_(std::move(columns)), lines_(lines), malformed_(std::move(malformed)) {}

  std::vector<std::string_view> columns_;
  LineReader lines_;
  Error malformed_;
};

/// One row of the VizieR table I/311/hip2 (degrees at epoch 1991.25, mas, mas/yr, mag).
struct HipparcosStar {
  std::uint32_t hip = 0;
  double ra = 0;
  double dec = 0;
  std::optional<double> parallax;
  std::optional<double> parallax_error;
  std::optional<float> hp_mag;
  /// Proper motion in right ascension, already multiplied by cos(dec).
  std::optional<double> pm_ra;
  std::optional<double> pm_dec;
};

/// One Gaia DR3 star with geometric distances (degrees at epoch 2016.0, mas, mas/yr, mag, pc).
struct GaiaDistance {
  double ra = 0;
  double dec = 0;
  std::optional<double> pmra;
  std::optional<double> pmdec;
  float phot_g_mean_mag = 0;
  /// BP - RP, present only when both magnitudes are.
  std::optional<float> bp_rp;
  std::optional<double> parallax;
  std::optional<double> parallax_error;
  std::optional<double> r_med_geo;
  std::optional<double> r_lo_geo;
  std::optional<double> r_hi_geo;
};

/// One Gaia DR3 star with photometry (degrees at epoch 2016.0, mas/yr, mag).
struct GaiaPhotometry {
  double ra = 0;
  double dec = 0;
  std::optional<double> pmra;
  std::optional<double> pmdec;
  float phot_g_mean_mag = 0;
  std::optional<float> phot_bp_mean_mag;
  std::optional<float> phot_rp_mean_mag;
  std::optional<float> ruwe;
};

/// The usable (finite) number of a trimmed cell, or none.
[[nodiscard]] std::optional<double> cell_number(std::string_view cell) noexcept;

/// Hipparcos stars in row order, or MalformedHipparcosAnswer.
[[nodiscard]] std::expected<std::vector<HipparcosStar>, Error> parse_hipparcos(
    std::string_view text);
/// Gaia stars with distances in row order, or MalformedGaiaAnswer.
[[nodiscard]] std::expected<std::vector<GaiaDistance>, Error> parse_gaia_distances(
    std::string_view text);
/// Gaia photometry in row order, or MalformedGaiaAnswer; the header is not stripped of quotes.
[[nodiscard]] std::expected<std::vector<GaiaPhotometry>, Error> parse_gaia_photometry(
    std::string_view text);

/// The lines after the first that are not blank once trimmed.
[[nodiscard]] std::size_t count_data_rows(std::string_view text) noexcept;

/// Joins CSV answers of overlapping cones: the first header, then each star once (rows within
/// 1e-5 degree of a kept row are dropped; rows without a readable position are compared by text).
[[nodiscard]] std::string merge_csv(const std::vector<std::string_view>& texts);

}  // namespace quorb_sources
