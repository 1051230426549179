// Fuzz driver of the TAP answer readers: the input as a Hipparcos, Gaia distance and Gaia
// photometry CSV answer, its row count, a merge of the answer with itself and its halves, and
// every cell read as a number.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "quorb_sources/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace src = quorb_sources;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)src::parse_hipparcos(text);
  (void)src::parse_gaia_distances(text);
  (void)src::parse_gaia_photometry(text);
  const std::vector<std::string_view> answers = {text, text.substr(0, size / 2),
                                                 text.substr(size / 2)};
  std::size_t rows = 0;
  for (std::string_view answer : answers) rows += src::count_data_rows(answer);
  quorb_fuzz::require(src::count_data_rows(src::merge_csv(answers)) <= rows,
                      "a merge holds more rows than its answers");
  if (auto table = src::CsvTable::create(text, src::Error::malformed_gaia_answer())) {
    std::vector<std::string_view> cells;
    for (const auto& column : table->columns()) (void)table->column(column);
    while (table->next_row(cells))
      for (const auto& cell : cells) (void)src::cell_number(cell);
  }
  return 0;
}
