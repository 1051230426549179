// Reading, lookup and choice of the Earth-orientation table.
#include "quorb_satellites/eop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/mapped_file.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/os_error.hpp"

namespace quorb_satellites {
namespace internal {
// embedded() parses these bytes, with the size below, exactly as it would a table file.
extern const unsigned char kEarthOrientation[];
extern const std::size_t kEarthOrientation_size;
}  // namespace internal

namespace {

// The 20-byte header is the 8 magic bytes, then the u32 version at offset 8, the i32 first MJD at
// 12 and the u32 day count at 16; each day row after it is three i32, 12 bytes.
constexpr std::string_view kMagic = "quorbEOP";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kRowBytes = 12;

}  // namespace

// The checks run in a fixed order and the first failure is returned, so one file gives only one
// reason; each becomes a Read error whose text reads "failed to read {source}: not an
// Earth-orientation table: {why}".
std::expected<EopTable, Error> EopTable::parse(std::span<const std::byte> bytes,
                                               std::string_view source) {
  const auto bad = [&](std::string why) {
    return std::unexpected(
        Error::read(std::string(source), "not an Earth-orientation table: " + std::move(why)));
  };
  // This must come before the magic comparison and the header loads, which read the first 20
  // bytes.
  if (bytes.size() < kHeaderBytes)
    return bad("the file has " + std::to_string(bytes.size()) + " bytes, fewer than the " +
               std::to_string(kHeaderBytes) + "-byte header");
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    return bad("the file does not begin with \"quorbEOP\"");
  const std::byte* p = bytes.data();
  const auto version = quorb_base::load_le<std::uint32_t>(p + 8);
  const auto first_mjd = quorb_base::load_le<std::int32_t>(p + 12);
  const auto days = quorb_base::load_le<std::uint32_t>(p + 16);
  if (version != kVersion) return bad("unsupported layout version " + std::to_string(version));
  if (days == 0) return bad("the table holds no days");
  if (days > kMaxDays)
    return bad("the table declares " + std::to_string(days) + " days, more than the " +
               std::to_string(kMaxDays) + " allowed");
  // An empty result is treated like a length mismatch, and otherwise the rows must fill the rest
  // exactly: two days need 20 + 24 = 44 bytes, so 43 or 45 bytes are both rejected.
  const auto rows_bytes =
      quorb_base::limits::declared_bytes_within(days, kRowBytes, kHeaderBytes, bytes.size());
  if (!rows_bytes || kHeaderBytes + *rows_bytes != bytes.size())
    return bad("the header declares " + std::to_string(days) + " days of " +
               std::to_string(kRowBytes) + " bytes but " +
               std::to_string(bytes.size() - kHeaderBytes) + " bytes follow it");
  // The sum is widened to 64 bits so it cannot overflow itself; the last date, first_mjd + days -
  // 1, must fit in int32, so a first MJD of INT32_MAX with two days is refused.
  if (static_cast<std::int64_t>(first_mjd) + days - 1 > std::numeric_limits<std::int32_t>::max())
    return bad("the dates run past the largest modified Julian date");
  // Each row is loaded little-endian as dut1, xp, yp from offsets 0, 4 and 8; the values are
  // copied, so the table keeps no reference to `bytes`.
  std::vector<Row> rows(days);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::byte* r = p + kHeaderBytes + i * kRowBytes;
    rows[i] = {quorb_base::load_le<std::int32_t>(r), quorb_base::load_le<std::int32_t>(r + 4),
               quorb_base::load_le<std::int32_t>(r + 8)};
  }
  return EopTable(first_mjd, std::move(rows));
}

std::expected<EopTable, Error> EopTable::read(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  // The status check runs before mapping, so a directory gets "not a regular file" and a missing
  // path gets the operating system's text.
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(Error::read(shown, quorb_base::os_error_text(ec)));
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(Error::read(shown, "not a regular file"));
  auto mapped = quorb_base::MappedFile::open(path);
  if (!mapped)
    return std::unexpected(
        Error::read(shown, quorb_base::os_error_text(mapped.error().code())));
  return parse((*mapped)->bytes(), shown);
}

const EopTable& EopTable::embedded() {
  // Parsed once, on the first call; under the language's rules a throw leaves the static
  // uninitialised, so a later call tries again.
  static const EopTable table = [] {
    auto parsed = parse(
        std::as_bytes(std::span(internal::kEarthOrientation, internal::kEarthOrientation_size)),
        "the compiled-in Earth-orientation table");
    // The bytes are the build's own data file: a failure here is a broken build.
    if (!parsed) throw std::logic_error(parsed.error().message());
    return std::move(*parsed);
  }();
  return table;
}

std::optional<EarthOrientation> EopTable::at(double utc_mjd) const noexcept {
  const int days = static_cast<int>(rows_.size());
  // The range includes the last row's date, and the negated form also rejects NaN; with a first
  // MJD of 60000 and two rows, 60000.0 through 60001.0 are accepted.
  if (!(utc_mjd >= first_mjd_ && utc_mjd <= static_cast<double>(first_mjd_) + days - 1))
    return std::nullopt;
  const double offset = utc_mjd - first_mjd_;
  // Clamping to days - 1 makes the last date use the last row with f = 0; b is clamped the same
  // way, so there it is the same row as a.
  const auto i = std::min(quorb_base::saturating_cast<int>(std::floor(offset)), days - 1);
  const double f = offset - i;
  const Row& a = rows_[static_cast<std::size_t>(i)];
  const Row& b = rows_[static_cast<std::size_t>(std::min(i + 1, days - 1))];
  // dut1 is held in units of 0.1 microseconds, so 1e-7 turns it into seconds.
  double d0 = a.dut1 * 1e-7, d1 = b.dut1 * 1e-7;
  // A jump of more than half a second between neighbouring days is taken as a leap second and
  // removed first: d0 = -0.59 with d1 = 0.40 makes d1 -0.60, so f = 0.5 gives -0.595 instead of
  // -0.095.
  if (d1 - d0 > 0.5) d1 -= 1.0;
  if (d1 - d0 < -0.5) d1 += 1.0;
  EarthOrientation eo;
  eo.dut1_s = d0 + (d1 - d0) * f;
  // The differences in double: exact for any two rows, and no overflow for hostile ones.
  eo.xp_arcsec = (a.xp + (static_cast<double>(b.xp) - a.xp) * f) * 1e-6;
  eo.yp_arcsec = (a.yp + (static_cast<double>(b.yp) - a.yp) * f) * 1e-6;
  return eo;
}

std::expected<std::shared_ptr<const EopTable>, Error> current_eop_table() {
  // The aliasing constructor with an empty owner points at the static table without owning it, so
  // nothing is ever deleted, and the pointer compares equal to &EopTable::embedded().
  static const std::shared_ptr<const EopTable> compiled_in(std::shared_ptr<const EopTable>(),
                                                           &EopTable::embedded());
  const char* value = std::getenv(kEopFileVariable);
  // An unset or empty variable returns the compiled-in table without taking the lock.
  if (value == nullptr || *value == '\0') return compiled_in;
  // The mutex guards the cached path and table; the cache is keyed only by the path text, so the
  // file at a path that has not changed is not read again.
  static std::mutex mutex;
  static std::string loaded_path;
  static std::shared_ptr<const EopTable> loaded;
  std::lock_guard lock(mutex);
  if (loaded && loaded_path == value) return loaded;
  // A failed read returns its error before the cache is touched, so the previous table stays
  // cached.
  QUORB_ASSIGN_OR_RETURN(EopTable table, EopTable::read(value));
  loaded = std::make_shared<const EopTable>(std::move(table));
  loaded_path = value;
  return loaded;
}

}  // namespace quorb_satellites
