// The daily Earth-orientation table: compiled in from data/earth_orientation.bin, or read from
// the newer file that QUORB_EOP_FILE names (the published values go stale within months).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorb_satellites/error.hpp"

namespace quorb_satellites {

/// Earth-orientation parameters of one UTC date.
struct EarthOrientation {
  double dut1_s = 0;  ///< UT1 - UTC, seconds
  double xp_arcsec = 0;
  double yp_arcsec = 0;
};

/// UT1 - UTC and the pole of consecutive UTC dates, in the layout tools/write_eop_table.py
/// writes (little-endian): "quorbEOP", u32 version 1, i32 first MJD, u32 day count, then three
/// i32 per day.
class EopTable {
 public:
  /// One day, in integers so that the file holds the published values exactly.
  struct Row {
    std::int32_t dut1;  ///< UT1 - UTC, units of 0.1 microseconds
    std::int32_t xp;    ///< pole x, microarcseconds
    std::int32_t yp;    ///< pole y, microarcseconds
  };

  /// Most days a table may hold (about 2,700 years).
  static constexpr std::uint32_t kMaxDays = 1'000'000;

  /// A table from the bytes of its file; a malformed one is Read "failed to read {source}: {why}".
  [[nodiscard]] static std::expected<EopTable, Error> parse(std::span<const std::byte> bytes,
                                                            std::string_view source);
  /// The table in the regular file at `path` (Read when it cannot be read or is malformed).
  [[nodiscard]] static std::expected<EopTable, Error> read(const std::filesystem::path& path);
  /// The table compiled into the library.
  [[nodiscard]] static const EopTable& embedded();

  [[nodiscard]] std::int32_t first_mjd() const noexcept { return first_mjd_; }
  [[nodiscard]] std::span<const Row> rows() const noexcept { return rows_; }

  /// The values at a UTC modified Julian date, linear between the daily rows (across a leap
  /// second the UT1 - UTC jump is taken out first); none outside the table.
  [[nodiscard]] std::optional<EarthOrientation> at(double utc_mjd) const noexcept;

 private:
  EopTable(std::int32_t first_mjd, std::vector<Row> rows)
      : first_mjd_(first_mjd), rows_(std::move(rows)) {}

  std::int32_t first_mjd_;
  std::vector<Row> rows_;
};

/// The environment variable that names a table file to use instead of the compiled-in one.
inline constexpr const char* kEopFileVariable = "QUORB_EOP_FILE";

/// The table in use: the file QUORB_EOP_FILE names when the variable is set and not empty
/// (read when first asked for and kept while the variable names the same path), else the
/// compiled-in table. A file that cannot be read or is malformed is its Read error.
[[nodiscard]] std::expected<std::shared_ptr<const EopTable>, Error> current_eop_table();

}  // namespace quorb_satellites
