// Tile-compressed images: the binary table's keywords, TFORM columns, data unit and cells.
#include "quorb_fits/compressed.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/text.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/buffers.hpp"
#include "quorb_fits/internal/compressed.hpp"
#include "quorb_fits/internal/text.hpp"

namespace quorb_fits::compressed {
namespace {

using internal::element_bytes;
using internal::malformed;
using quorb_base::load_be;

// Reads integer card `k` through card_i64 and accepts it only when it is present and non-negative.
// Callers therefore refuse a missing NAXISn and a negative one in the same way.
std::optional<std::uint64_t> non_negative(std::span<const HeaderCard> cards, std::string_view k) {
  const auto v = card_i64(cards, k);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

// Size of the whole data unit: NAXIS1 × NAXIS2 bytes of rows plus PCOUNT bytes of heap, e.g. 8 × 3
// + 10 = 34. A missing or non-integer PCOUNT counts as 0. A negative PCOUNT, a bad NAXISn or an
// overflowing product or sum gives nullopt.
std::optional<std::uint64_t> table_bytes(std::span<const HeaderCard> cards) {
  const auto naxis1 = non_negative(cards, "NAXIS1");
  const auto naxis2 = non_negative(cards, "NAXIS2");
  if (!naxis1 || !naxis2) return std::nullopt;
  const std::int64_t pcount = card_i64(cards, "PCOUNT").value_or(0);
  if (pcount < 0) return std::nullopt;
  return quorb_base::limits::checked_mul(*naxis1, *naxis2).and_then([pcount](std::uint64_t m) {
    return quorb_base::limits::checked_add(m, static_cast<std::uint64_t>(pcount));
  });
}

// Looks up a compression parameter by walking ZNAME1, ZNAME2 and onward, stopping at the first one
// that is missing or not a string, so a pair after a gap is never seen. Names are compared trimmed
// and ASCII case-insensitively. The first match returns its ZVALn as read by card_i64, which is
// nullopt when ZVALn is absent.
std::optional<std::int64_t> parameter(std::span<const HeaderCard> cards, std::string_view name) {
  for (int i = 1; i <= 999; ++i) {
    const std::string n = std::to_string(i);
    const HeaderValue* zname = find_card(cards, "ZNAME" + n);
    if (zname == nullptr || !zname->is_string()) return std::nullopt;
    if (quorb_base::iequals_ascii(internal::trim(zname->text()), name)) {
      return card_i64(cards, "ZVAL" + n);
    }
  }
  return std::nullopt;
}

// Splits a TFORM into an optional decimal repeat count, an upper-cased type letter and, for P and
// Q only, the upper-cased element letter after it. Anything further, such as a "(2048)" maximum,
// is ignored, and without digits the repeat keeps TForm's default. Empty text, digits with no
// letter, P or Q with no element letter, and a repeat overflowing 64 bits all give nullopt.
std::optional<TForm> parse_tform(std::string_view text) {
  text = internal::trim(text);
  if (text.empty()) return std::nullopt;
  TForm f;
  std::size_t i = 0;
  if (text[0] >= '0' && text[0] <= '9') {
    std::uint64_t repeat = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const auto m = quorb_base::limits::checked_mul(repeat, 10).and_then([&](std::uint64_t r) {
        return quorb_base::limits::checked_add(r, static_cast<std::uint64_t>(text[i] - '0'));
      });
      if (!m) return std::nullopt;
      repeat = *m;
    }
    f.repeat = repeat;
  }
  if (i >= text.size()) return std::nullopt;
  f.code = quorb_base::ascii_upper(text[i++]);
  if (f.code == 'P' || f.code == 'Q') {
    if (i >= text.size()) return std::nullopt;
    f.element = quorb_base::ascii_upper(text[i]);
  }
  return f;
}

// Parses the keywords in a fixed order, so the first problem found decides the error: data size,
// ZBITPIX, ZCMPTYPE, Rice parameters, quantization, NAXISn and THEAP, then the TFORM columns and
// the required COMPRESSED_DATA column. Only after all of that is the data unit checked against the
// file, reserved and read. The optional columns and the cards are then kept for array and scalar.
std::expected<Table, FitsError> Table::read(std::span<const HeaderCard> table_cards,
                                            InputFile& file) {
  Table t;
  const auto total = table_bytes(table_cards);
  if (!total) return std::unexpected(malformed("implausible table size"));
  const auto zbitpix = card_i64(table_cards, "ZBITPIX");
  if (!zbitpix) return std::unexpected(malformed("missing ZBITPIX"));
  if (*zbitpix != 8 && *zbitpix != 16 && *zbitpix != 32 && *zbitpix != 64 && *zbitpix != -32 &&
      *zbitpix != -64) {
    return std::unexpected(FitsError::unsupported("ZBITPIX " + std::to_string(*zbitpix)));
  }
  t.zbitpix = *zbitpix;

  const HeaderValue* zcmptype = find_card(table_cards, "ZCMPTYPE");
  if (zcmptype == nullptr || !zcmptype->is_string()) {
    return std::unexpected(malformed("missing ZCMPTYPE"));
  }
  const std::string_view name = internal::trim(zcmptype->text());
  // Codec names are matched exactly after trimming, so a lower-case "rice_1" is reported as
  // unsupported; RICE_ONE is accepted alongside RICE_1.
  if (name == "RICE_1" || name == "RICE_ONE") {
    t.codec = TileCodec::kRice;
  } else if (name == "GZIP_1") {
    t.codec = TileCodec::kGzip1;
  } else if (name == "GZIP_2") {
    t.codec = TileCodec::kGzip2;
  } else if (name == "PLIO_1") {
    t.codec = TileCodec::kPlio1;
  } else if (name == "NOCOMPRESS") {
    t.codec = TileCodec::kNoCompress;
  } else {
    return std::unexpected(FitsError::unsupported(std::string(name) + " tile compression"));
  }

  // Rice needs a block size of at least 1 and 1, 2 or 4 bytes per pixel, defaulting to 32 and 4.
  // codec_reach uses both to bound how many pixels the stored bytes can hold.
  if (t.codec == TileCodec::kRice) {
    t.block_size = parameter(table_cards, "BLOCKSIZE").value_or(32);
    if (t.block_size < 1) return std::unexpected(malformed("invalid Rice BLOCKSIZE"));
    const std::int64_t bytepix = parameter(table_cards, "BYTEPIX").value_or(4);
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) {
      return std::unexpected(FitsError::unsupported("Rice BYTEPIX " + std::to_string(bytepix)));
    }
    t.bytes_per_pixel = static_cast<std::uint64_t>(bytepix);
  }

  // Any other ZQUANTIZ text, or a card that is not a string, leaves quantize at its default.
  if (const HeaderValue* q = find_card(table_cards, "ZQUANTIZ"); q && q->is_string()) {
    const std::string_view method = internal::trim(q->text());
    if (method == "SUBTRACTIVE_DITHER_1") t.quantize = QuantizeMethod::kSubtractiveDither1;
    if (method == "SUBTRACTIVE_DITHER_2") t.quantize = QuantizeMethod::kSubtractiveDither2;
  }

  const auto naxis1 = non_negative(table_cards, "NAXIS1");
  if (!naxis1) return std::unexpected(malformed("missing or invalid NAXIS1"));
  const auto naxis2 = non_negative(table_cards, "NAXIS2");
  if (!naxis2) return std::unexpected(malformed("missing or invalid NAXIS2"));
  t.row_bytes = static_cast<std::int64_t>(*naxis1);
  t.rows = static_cast<std::int64_t>(*naxis2);
  // table_bytes succeeded, so NAXIS1 × NAXIS2 fits.
  const std::uint64_t main_bytes = *naxis1 * *naxis2;
  const auto theap = card_i64(table_cards, "THEAP");
  if (theap && *theap < 0) return std::unexpected(malformed("invalid THEAP"));
  // Without THEAP the heap starts right after the rows; one row of 24 bytes, for example, puts it
  // at 24.
  t.heap_offset = theap ? *theap : static_cast<std::int64_t>(main_bytes);

  std::vector<std::pair<std::string, Column>> columns;
  const auto tfields = card_i64(table_cards, "TFIELDS");
  if (tfields && *tfields > 0) {
    // At most 999 columns are read, so TFORM1000 and later are never looked at even when TFIELDS
    // is larger.
    const std::int64_t n = std::min<std::int64_t>(*tfields, 999);
    std::uint64_t offset = 0;
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::string index = std::to_string(i);
      const HeaderValue* tform = find_card(table_cards, "TFORM" + index);
      if (tform == nullptr || !tform->is_string()) {
        return std::unexpected(malformed("missing TFORM" + index));
      }
      const auto form = parse_tform(tform->text());
      if (!form) return std::unexpected(malformed("invalid TFORM" + index));
      std::optional<std::uint64_t> width;
      // Bit columns take their bits rounded up to whole bytes, so 16X is 2 bytes and 9X is 2 as
      // well.
      if (form->code == 'X') {
        width = form->repeat / 8 + (form->repeat % 8 != 0 ? 1 : 0);
      } else if (const std::uint64_t size = element_bytes(form->code); size != 0) {
        width = quorb_base::limits::checked_mul(size, form->repeat);
      }
      if (!width) return std::unexpected(malformed("invalid TFORM" + index));
      const HeaderValue* ttype = find_card(table_cards, "TTYPE" + index);
      std::string column_name = ttype != nullptr && ttype->is_string()
                                    ? quorb_base::to_ascii_upper(internal::trim(ttype->text()))
                                    : std::string();
      // A repeat-0 column takes no bytes and is not recorded, so it can be neither found nor read.
      if (form->repeat > 0) {
        columns.emplace_back(std::move(column_name), Column{offset, form->code, form->element});
      }
      const auto next = quorb_base::limits::checked_add(offset, *width);
      if (!next) return std::unexpected(malformed("implausible table row"));
      offset = *next;
    }
    // The summed column widths may fall short of NAXIS1, but more would make column reads run into
    // the next row.
    if (offset > *naxis1) return std::unexpected(malformed("table columns overrun NAXIS1"));
  }
  // TTYPE values are upper-cased when stored, so upper-case lookups match names written in any
  // case. The first column with the name wins.
  auto find_column = [&columns](std::string_view wanted) -> std::optional<Column> {
    for (const auto& [n, c] : columns) {
      if (n == wanted) return c;
    }
    return std::nullopt;
  };
  // A named column that is not a P or Q descriptor is treated as absent rather than refused. For
  // COMPRESSED_DATA that absence becomes the error just below.
  auto descriptor_column = [&](std::string_view wanted) -> std::optional<Column> {
    auto c = find_column(wanted);
    if (c && c->code != 'P' && c->code != 'Q') return std::nullopt;
    return c;
  };
  const auto compressed = descriptor_column("COMPRESSED_DATA");
  if (!compressed) {
    return std::unexpected(malformed("compressed image without a COMPRESSED_DATA column"));
  }
  t.compressed_column = *compressed;

  // The data unit must lie in the file before any of it is reserved.
  if (*total > file.remaining()) return std::unexpected(malformed("data runs past EOF"));
  // try_reserve reports a failed allocation as an error before resize commits the buffer, and
  // read_payload_exact then fills all of it.
  QUORB_TRY(internal::try_reserve(t.data, *total, "table buffer"));
  t.data.resize(static_cast<std::size_t>(*total));
  QUORB_TRY(read_payload_exact(file, t.data));

  t.gzip_column = descriptor_column("GZIP_COMPRESSED_DATA");
  t.uncompressed_column = descriptor_column("UNCOMPRESSED_DATA");
  t.zscale_column = find_column("ZSCALE");
  t.zzero_column = find_column("ZZERO");
  t.zblank_column = find_column("ZBLANK");
  t.dither_offset = card_i64(table_cards, "ZDITHER0").value_or(1);
  // The cards are copied so that scalar can fall back on header keywords such as ZSCALE or ZBLANK
  // after read returns.
  t.cards.assign(table_cards.begin(), table_cards.end());
  return t;
}

// Resolves the heap descriptor of row `row` in `column` to an absolute byte range within data. A P
// descriptor is two signed 32-bit big-endian words and a Q one is two 64-bit words, count first,
// then offset. The start is heap_offset + offset and the length is count × element size; e.g. two
// 8-byte rows and offset 2 give start 16 + 2 = 18.
std::expected<ArrayRange, FitsError> Table::array(std::uint64_t row, const Column& column) const {
  using quorb_base::limits::checked_add;
  using quorb_base::limits::checked_mul;
  const bool q = column.code == 'Q';
  const std::uint64_t size = q ? 16 : 8;
  const auto at = checked_mul(row, static_cast<std::uint64_t>(row_bytes)).and_then([&](auto m) {
    return checked_add(m, column.offset);
  });
  if (!at || !quorb_base::limits::span_within(*at, size, data.size())) {
    return std::unexpected(malformed("table row runs past its data"));
  }
  // Bit arrays and letters without a known size are refused, since an ArrayRange needs a
  // whole-byte element size.
  const std::uint64_t element = column.element == 'X' ? 0 : element_bytes(column.element);
  if (element == 0) return std::unexpected(malformed("invalid array type"));
  const std::byte* p = data.data() + *at;
  const std::int64_t count =
      q ? static_cast<std::int64_t>(load_be<std::uint64_t>(p))
        : static_cast<std::int64_t>(static_cast<std::int32_t>(load_be<std::uint32_t>(p)));
  const std::int64_t offset =
      q ? static_cast<std::int64_t>(load_be<std::uint64_t>(p + 8))
        : static_cast<std::int64_t>(static_cast<std::int32_t>(load_be<std::uint32_t>(p + 4)));
  // P fields are sign-extended from 32 bits, so a word of 2^31 or more reads as negative and is
  // refused here, like a negative Q field.
  if (count < 0 || offset < 0) return std::unexpected(malformed("invalid heap descriptor"));
  const auto start =
      checked_add(static_cast<std::uint64_t>(heap_offset), static_cast<std::uint64_t>(offset));
  const auto length = checked_mul(static_cast<std::uint64_t>(count), element);
  if (!start || !length || *start > static_cast<std::uint64_t>(INT64_MAX) ||
      *length > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(malformed("invalid heap descriptor"));
  }
  if (!quorb_base::limits::span_within(*start, *length, data.size())) {
    return std::unexpected(malformed("heap descriptor runs past the heap"));
  }
  return ArrayRange{*start, *length, element};
}

// Reads a per-tile number such as ZSCALE, ZZERO or ZBLANK: from the row's field when the column
// exists, otherwise from header card `name`. A field is decoded big-endian by type (B unsigned; I,
// J and K signed; E and D IEEE), and any other letter is an error naming the column. A card gives
// its integer or float value, or a trimmed string parsed by parse_f64. An absent card, or one of
// another kind, succeeds with an empty optional.
std::expected<std::optional<double>, FitsError> Table::scalar(std::uint64_t row,
                                                              const std::optional<Column>& column,
                                                              std::string_view name) const {
  if (column) {
    // Bit columns are mapped to size 0, so they fail as an invalid column type before the switch
    // is reached.
    const std::uint64_t size = column->code == 'X' ? 0 : element_bytes(column->code);
    if (size == 0) return std::unexpected(malformed("invalid column type"));
    const auto at =
        quorb_base::limits::checked_mul(row, static_cast<std::uint64_t>(row_bytes))
            .and_then([&](auto m) { return quorb_base::limits::checked_add(m, column->offset); });
    if (!at || !quorb_base::limits::span_within(*at, size, data.size())) {
      return std::unexpected(malformed("table row runs past its data"));
    }
    const std::byte* p = data.data() + *at;
    switch (column->code) {
      case 'B':
        return static_cast<double>(static_cast<std::uint8_t>(*p));
      case 'I':
        return static_cast<double>(static_cast<std::int16_t>(load_be<std::uint16_t>(p)));
      case 'J':
        return static_cast<double>(static_cast<std::int32_t>(load_be<std::uint32_t>(p)));
      case 'K':
        return static_cast<double>(static_cast<std::int64_t>(load_be<std::uint64_t>(p)));
      case 'E':
        return static_cast<double>(std::bit_cast<float>(load_be<std::uint32_t>(p)));
      case 'D':
        return std::bit_cast<double>(load_be<std::uint64_t>(p));
      default:
        return std::unexpected(malformed("unsupported " + std::string(name) + " column type"));
    }
  }
  const HeaderValue* card = find_card(cards, name);
  if (card == nullptr) return std::optional<double>();
  if (card->is_integer()) return static_cast<double>(card->integer_value());
  if (card->is_float()) return card->float_value();
  if (card->is_string()) return internal::parse_f64(internal::trim(card->text()));
  return std::optional<double>();
}

}  // namespace quorb_fits::compressed
