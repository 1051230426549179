// The lenient reader of two- and three-line element text.
#include <cstdio>
#include <optional>
#include <string_view>

#include "quorb_base/digest.hpp"
#include "quorb_base/text.hpp"
#include "quorb_satellites/catalog.hpp"

namespace quorb_satellites {

// Walks the text line by line with string_views into text. A trimmed line of 68 characters or
// fewer becomes the pending name, and so does a longer line that starts with neither "1 " nor "2
// ". A "2 " line closes a record, decoded with that name if one is pending. Pairs that fail to
// decode are only counted and reported on stderr; the error case is a text with no decodable
// record.
std::expected<SatelliteCatalog, Error> SatelliteCatalog::from_tle_text(std::string text,
                                                                       std::string source) {
  std::string digest = quorb_base::sha256_hex(text);
  std::vector<ElementRecord> records;
  std::optional<std::string_view> name;
  std::string_view line1;
  std::size_t malformed = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = quorb_base::trim_unicode_white_space_end(line);
    if (line.empty()) continue;
    if (line.size() <= 68) {
      name = line;
    } else if (line.starts_with("1 ")) {
      line1 = line;
    } else if (line.starts_with("2 ")) {
      auto decoded = name ? decode_three_line(*name, line1, line) : decode_two_line(line1, line);
      if (decoded)
        records.emplace_back(std::make_unique<TleElements>(std::move(*decoded)));
      else
        ++malformed;
      name.reset();
      line1 = {};
    } else {
      name = line;
    }
  }
  if (malformed > 0)
    std::fprintf(stderr, "quorb-satellites: skipped %zu malformed TLE record(s) from %s\n",
                 malformed, source.c_str());
  if (records.empty()) return std::unexpected(Error::no_records(std::move(source)));
  SatelliteCatalog catalog;
  catalog.records = std::move(records);
  catalog.source = std::move(source);
  catalog.payload_sha256 = std::move(digest);
  return catalog;
}

}  // namespace quorb_satellites
