// CSV answers: lines, cells, column lookup and the three record parsers.
#include "quorb_sources/csv.hpp"

#include <array>
#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"

namespace quorb_sources {

using quorb_base::trim_unicode_white_space;

// When rest_ is empty, no further line is returned. So a text that ends in "\n" yields no empty
// line after it, and "a\nb" yields "a" and then "b".
std::optional<std::string_view> LineReader::next() noexcept {
  if (done_ || rest_.empty()) return std::nullopt;
  const std::size_t end = rest_.find('\n');
  std::string_view line;
  if (end == std::string_view::npos) {
    line = rest_;
    rest_ = {};
    done_ = true;
  } else {
    line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    // Only the one '\r' right before the '\n' is removed, so "a\r\r\n" gives "a\r". A last line
    // without '\n' keeps any '\r' it ends with.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

namespace {

// Reuses the caller's vector for each row. A line with k commas always yields k + 1 cells, so a
// blank line gives one empty cell and "1,," gives three.
void split_cells(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  for (;;) {
    const std::size_t comma = line.find(',');
    // When no comma is left, substr with npos takes the rest of the line, and that becomes the
    // last cell.
    cells.push_back(trim_unicode_white_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

// Removes every leading and trailing '"', not just one pair, and leaves inner quotes alone.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> find_column(const std::vector<std::string_view>& columns,
                                       std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

// A row shorter than the header reads as a missing value instead of indexing out of range.
std::optional<double> value_at(const std::vector<std::string_view>& cells, std::size_t i) {
  return i < cells.size() ? cell_number(cells[i]) : std::nullopt;
}

// Only values that already passed cell_number's finite check reach this narrowing, so NaN and
// infinity never become a float here.
std::optional<float> narrow(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// Required header columns looked up in order; the first missing one fails.
template <std::size_t N>
std::expected<std::array<std::size_t, N>, Error> required_columns(
    const CsvTable& table, const std::array<std::string_view, N>& names) {
  std::array<std::size_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Writes col in the same order as names, so callers index the result by each name's position
    // in their own list.
    QUORB_ASSIGN_OR_RETURN(out[i], table.column(names[i]));
  }
  return out;
}

}  // namespace

// NaN and infinity may parse, but they are rejected, so "nan" and "inf" cells count as missing.
// Data cells keep any quotes, so a cell holding "\"12.5\"" is missing too.
std::optional<double> cell_number(std::string_view cell) noexcept {
  const auto v = quorb_base::parse_f64(cell);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The header is the first line even when it is blank. A text of "\n" gives a single empty column
// name, so every required column lookup then fails.
std::expected<CsvTable, Error> CsvTable::create(std::string_view text, Error malformed) {
  LineReader lines(text);
  const auto header = lines.next();
  if (!header) return std::unexpected(std::move(malformed));
  std::vector<std::string_view> columns;
  split_cells(*header, columns);
  // Only header cells lose their quotes; data cells are used exactly as split.
  for (auto& c : columns) c = strip_quotes(c);
  // The LineReader is copied after the header has been read, so next_row starts at the first data
  // line. The cell views point into text, so text must outlive the table and every row read from
  // it.
  return CsvTable(std::move(columns), lines, std::move(malformed));
}

std::expected<std::size_t, Error> CsvTable::column(std::string_view name) const {
  if (auto i = find_column(columns_, name)) return *i;
  return std::unexpected(malformed_);
}

bool CsvTable::next_row(std::vector<std::string_view>& cells) {
  while (auto line = lines_.next()) {
    // Blank and white-space-only lines are skipped rather than returned as a row with one empty
    // cell.
    if (trim_unicode_white_space(*line).empty()) continue;
    split_cells(*line, cells);
    return true;
  }
  return false;
}

std::expected<std::vector<HipparcosStar>, Error> parse_hipparcos(std::string_view text) {
  QUORB_ASSIGN_OR_RETURN(CsvTable table,
                         CsvTable::create(text, Error::malformed_hipparcos_answer()));
  QUORB_ASSIGN_OR_RETURN(const auto col, required_columns<6>(table, {"HIP", "RArad", "DErad", "Plx",
                                                                     "e_Plx", "Hpmag"}));
  // pmRA and pmDE are optional. When they are absent, the proper motion stays empty, whereas a
  // missing required column fails the whole answer.
  const auto pm_ra = find_column(table.columns(), "pmRA");
  const auto pm_de = find_column(table.columns(), "pmDE");
  std::vector<HipparcosStar> out;
  std::vector<std::string_view> cells;
  while (table.next_row(cells)) {
    const auto hip = value_at(cells, col[0]);
    // A row without a readable HIP, RA or Dec is dropped on its own; it does not fail the answer.
    if (!hip) continue;
    // HIP is truncated toward zero before the range check. 12.9 becomes 12, and -0.5 becomes -0,
    // which passes and gives hip 0. -3 and 5e9 are dropped.
    const double whole = std::trunc(*hip);
    if (whole < 0.0 || whole > 4294967295.0) continue;
    const auto ra = value_at(cells, col[1]);
    const auto dec = value_at(cells, col[2]);
    if (!ra || !dec) continue;
    HipparcosStar s;
    // The range check above already keeps whole within the uint32 range, so this cast never has to
    // clamp.
    s.hip = quorb_base::saturating_cast<std::uint32_t>(whole);
    s.ra = *ra;
    s.dec = *dec;
    s.parallax = value_at(cells, col[3]);
    s.parallax_error = value_at(cells, col[4]);
    s.hp_mag = narrow(value_at(cells, col[5]));
    if (pm_ra) s.pm_ra = value_at(cells, *pm_ra);
    if (pm_de) s.pm_dec = value_at(cells, *pm_de);
    out.push_back(s);
  }
  return out;
}

std::expected<std::vector<GaiaDistance>, Error> parse_gaia_distances(std::string_view text) {
  QUORB_ASSIGN_OR_RETURN(CsvTable table, CsvTable::create(text, Error::malformed_gaia_answer()));
  QUORB_ASSIGN_OR_RETURN(
      const auto col,
      required_columns<12>(table, {"ra", "dec", "pmra", "pmdec", "phot_g_mean_mag",
                                   "phot_bp_mean_mag", "phot_rp_mean_mag", "parallax",
                                   "parallax_error", "r_med_geo", "r_lo_geo", "r_hi_geo"}));
  std::vector<GaiaDistance> out;
  std::vector<std::string_view> cells;
  while (table.next_row(cells)) {
    const auto ra = value_at(cells, col[0]);
    const auto dec = value_at(cells, col[1]);
    const auto g = value_at(cells, col[4]);
    // G is required as well as the position, because phot_g_mean_mag is not optional in
    // GaiaDistance.
    if (!ra || !dec || !g) continue;
    GaiaDistance s;
    s.ra = *ra;
    s.dec = *dec;
    s.pmra = value_at(cells, col[2]);
    s.pmdec = value_at(cells, col[3]);
    s.phot_g_mean_mag = static_cast<float>(*g);
    const auto bp = value_at(cells, col[5]);
    const auto rp = value_at(cells, col[6]);
    // The difference is taken in double and then narrowed, so 12.1 and 11.3 give float(0.8) rather
    // than 12.1f - 11.3f.
    if (bp && rp) s.bp_rp = static_cast<float>(*bp - *rp);
    s.parallax = value_at(cells, col[7]);
    s.parallax_error = value_at(cells, col[8]);
    s.r_med_geo = value_at(cells, col[9]);
    s.r_lo_geo = value_at(cells, col[10]);
    s.r_hi_geo = value_at(cells, col[11]);
    out.push_back(s);
  }
  return out;
}

// Reads the header with its own LineReader rather than through CsvTable, so header cells keep
// their quotes and a quoted header fails. Data rows follow the same blank-line and cell rules as
// next_row.
std::expected<std::vector<GaiaPhotometry>, Error> parse_gaia_photometry(std::string_view text) {
  LineReader lines(text);
  const auto header = lines.next();
  if (!header) return std::unexpected(Error::malformed_gaia_answer());
  std::vector<std::string_view> columns;
  split_cells(*header, columns);
  static constexpr std::array<std::string_view, 8> kNames = {
      "ra",  "dec", "pmra", "pmdec", "phot_g_mean_mag", "phot_bp_mean_mag", "phot_rp_mean_mag",
      "ruwe"};
  std::array<std::size_t, 8> col{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // find_column returns the first match, so when a name appears twice the leftmost column is
    // used.
    const auto found = find_column(columns, kNames[i]);
    if (!found) return std::unexpected(Error::malformed_gaia_answer());
    col[i] = *found;
  }
  std::vector<GaiaPhotometry> out;
  std::vector<std::string_view> cells;
  while (auto line = lines.next()) {
    if (trim_unicode_white_space(*line).empty()) continue;
    split_cells(*line, cells);
    const auto ra = value_at(cells, col[0]);
    const auto dec = value_at(cells, col[1]);
    const auto g = value_at(cells, col[4]);
    if (!ra || !dec || !g) continue;
    GaiaPhotometry s;
    s.ra = *ra;
    s.dec = *dec;
    s.pmra = value_at(cells, col[2]);
    s.pmdec = value_at(cells, col[3]);
    s.phot_g_mean_mag = static_cast<float>(*g);
    s.phot_bp_mean_mag = narrow(value_at(cells, col[5]));
    s.phot_rp_mean_mag = narrow(value_at(cells, col[6]));
    s.ruwe = narrow(value_at(cells, col[7]));
    out.push_back(s);
  }
  return out;
}

// The first line is skipped without looking at its content. A text holding only a header, with or
// without a final newline, counts 0.
std::size_t count_data_rows(std::string_view text) noexcept {
  LineReader lines(text);
  if (!lines.next()) return 0;
  std::size_t n = 0;
  while (auto line = lines.next())
    if (!trim_unicode_white_space(*line).empty()) ++n;
  return n;
}

}  // namespace quorb_sources
