// Tile-compressed images: recognising the table, building the image header it describes,
// reading the table, decoding its tiles and placing them.
#include "quorb_fits/compressed.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/text.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/buffers.hpp"
#include "quorb_fits/internal/text.hpp"

namespace quorb_fits::compressed {
namespace {

using quorb_base::load_be;
using quorb_base::store_be;

// True when `keyword` is `stem` followed by 1 to 3 digits, the first not 0.
bool is_indexed(std::string_view keyword, std::string_view stem) noexcept {
  // Only 1 to 3 digits without a leading 0 count, so "TFORM12" matches the stem "TFORM" but
  // "TFORM0", "TFORM012" and "TFORM1000" do not.
  if (!keyword.starts_with(stem)) return false;
  const std::string_view n = keyword.substr(stem.size());
  if (n.empty() || n.size() > 3 || n[0] == '0') return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decides which table cards are left out of the rebuilt image header. It checks the NAXIS prefix,
// then the exact list, then EXTNAME only when its value is COMPRESSED_IMAGE, and last any stem of
// kIndexed with an index.
bool is_dropped(const HeaderCard& card) noexcept {
  static constexpr std::string_view kExact[] = {
      "XTENSION", "BITPIX",   "PCOUNT",   "GCOUNT",  "TFIELDS", "THEAP",   "CHECKSUM", "DATASUM",
      "ZIMAGE",   "ZSIMPLE",  "ZTENSION", "ZBITPIX", "ZNAXIS",  "ZPCOUNT", "ZGCOUNT",  "ZCMPTYPE",
      "ZMASKCMP", "ZQUANTIZ", "ZDITHER0", "ZBLANK",  "ZSCALE",  "ZZERO"};
  static constexpr std::string_view kIndexed[] = {
      "TTYPE", "TFORM", "TUNIT", "TNULL", "TSCAL", "TZERO",  "TDISP", "TBCOL", "TDIM", "TCTYP",
      "TCUNI", "TCRPX", "TCRVL", "TCDLT", "TRPOS", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};
  const std::string_view k = card.keyword;
  // Every NAXIS-prefixed keyword goes, because image_header_from_table writes NAXIS and NAXISn
  // from ZNAXISn before copying the other cards.
  if (k.starts_with("NAXIS")) return true;
  if (std::find(std::begin(kExact), std::end(kExact), k) != std::end(kExact)) return true;
  if (k == "EXTNAME" && card.value.is_string_equal("COMPRESSED_IMAGE")) return true;
  return std::any_of(std::begin(kIndexed), std::end(kIndexed),
                     [k](std::string_view stem) { return is_indexed(k, stem); });
}

// Z-prefixed keywords get their plain names back. The table's own CHECKSUM and DATASUM are dropped
// first, so the renamed copies do not duplicate them.
std::string_view renamed(std::string_view keyword) noexcept {
  if (keyword == "ZEXTEND") return "EXTEND";
  if (keyword == "ZBLOCKED") return "BLOCKED";
  if (keyword == "ZHECKSUM") return "CHECKSUM";
  if (keyword == "ZDATASUM") return "DATASUM";
  return keyword;
}

}  // namespace

// ZNAXIS is clamped to 0..999, so a zero or negative count gives an empty list rather than
// nullopt. Any ZNAXISi that is missing or negative makes the whole result nullopt.
std::optional<std::vector<std::uint64_t>> image_axes(std::span<const HeaderCard> cards) {
  const auto znaxis = card_i64(cards, "ZNAXIS");
  if (!znaxis) return std::nullopt;
  const std::int64_t n = std::clamp<std::int64_t>(*znaxis, 0, 999);
  std::vector<std::uint64_t> axes;
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto len = card_i64(cards, "ZNAXIS" + std::to_string(i));
    if (!len || *len < 0) return std::nullopt;
    axes.push_back(static_cast<std::uint64_t>(*len));
  }
  return axes;
}

// The table counts as an image only with two or more axes, none of length 0. For example, ZNAXIS =
// 2, ZNAXIS1 = 100, ZNAXIS2 = 0 gives false.
bool holds_compressed_image(std::span<const HeaderCard> cards) {
  const auto axes = image_axes(cards);
  return axes && axes->size() >= 2 &&
         std::none_of(axes->begin(), axes->end(), [](std::uint64_t a) { return a == 0; });
}

// Cards come out in this order: SIMPLE from ZSIMPLE when present, then BITPIX from ZBITPIX (0 when
// absent), then NAXIS and NAXISn from the axes. After these come the remaining table cards in
// their order, filtered and renamed, and finally a BLANK when one is needed.
FitsHeader image_header_from_table(const FitsHeader& table) {
  FitsHeader image;
  auto& out = image.cards;
  if (const HeaderValue* zsimple = table.find("ZSIMPLE")) out.push_back({"SIMPLE", *zsimple});
  const std::int64_t zbitpix = card_i64(table.cards, "ZBITPIX").value_or(0);
  out.push_back({"BITPIX", HeaderValue::integer(zbitpix)});
  const auto axes = image_axes(table.cards).value_or(std::vector<std::uint64_t>{});
  out.push_back({"NAXIS", HeaderValue::integer(static_cast<std::int64_t>(axes.size()))});
  for (std::size_t i = 0; i < axes.size(); ++i) {
    out.push_back({"NAXIS" + std::to_string(i + 1),
                   HeaderValue::integer(static_cast<std::int64_t>(axes[i]))});
  }
  bool blank_copied = false;
  for (const auto& card : table.cards) {
    if (is_dropped(card)) continue;
    const std::string_view keyword = renamed(card.keyword);
    blank_copied = blank_copied || keyword == "BLANK";
    out.push_back({std::string(keyword), card.value});
  }
  // An integer image without a copied BLANK takes its BLANK from the ZBLANK card. Failing that,
  // when a ZBLANK column exists, it takes the most negative value of its width. For example,
  // ZBITPIX 16 gives −32768, while ZBITPIX 8 is excluded by the 9 to 64 range and gets none.
  if (zbitpix > 0 && !blank_copied) {
    const bool blank_column =
        std::any_of(table.cards.begin(), table.cards.end(), [](const HeaderCard& c) {
          return is_indexed(c.keyword, "TTYPE") && c.value.is_string() &&
                 internal::trim(c.value.text()) == "ZBLANK";
        });
    if (const HeaderValue* zblank = table.find("ZBLANK")) {
      out.push_back({"BLANK", *zblank});
    } else if (zbitpix >= 9 && zbitpix <= 64 && blank_column) {
      // Width 64 is taken separately because shifting 1 left by 63 would overflow int64.
      const std::int64_t blank = zbitpix == 64 ? INT64_MIN : -(std::int64_t{1} << (zbitpix - 1));
      out.push_back({"BLANK", HeaderValue::integer(blank)});
    }
  }
  // History and comment lines pass through as they stand.
  image.history = table.history;
  image.comments = table.comments;
  return image;
}

namespace {

FitsError malformed(std::string text) {
  return FitsError::malformed(std::move(text));
}

// Bytes of one element of each TFORM type letter; 0 for letters without a size.
std::uint64_t element_bytes(char letter) noexcept {
  switch (letter) {
    case 'A':
    case 'B':
    case 'L':
      return 1;
    case 'I':
      return 2;
    case 'E':
    case 'J':
      return 4;
    case 'C':
    case 'D':
    case 'K':
    case 'P':
      return 8;
    case 'M':
    case 'Q':
      return 16;
    default:
      return 0;
  }
}

std::optional<std::uint64_t> non_negative(std::span<const HeaderCard> cards, std::string_view k) {
  const auto v = card_i64(cards, k);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::int64_t saturate_to_i64(double v) noexcept {
  return quorb_base::saturating_cast<std::int64_t>(v);
}

// This relies on alternative 0 being the int64 vector, which is what the integer branch of
// Table::tile fetches with std::get.
bool is_floating(const TileSamples& s) noexcept {
  return s.index() != 0;
}

// Most pixels the codec could bring out of the stored bytes of one tile; used to refuse
// images whose declared size their stored tiles cannot account for.
//  - Rice: every block of `block_size` pixels needs at least its FS field (a code-0 block is
//    nothing more), after the first value.
//  - GZIP_1/2: deflate's densest code spends 2 bits on a 258-byte match (1032 bytes per stored
//    byte), and every pixel takes at least one decompressed byte.
//  - PLIO_1: the instructions decide it (`plio_reach`); a list that ends within its stored
//    words leaves every later pixel 0, so it holds a tile of any size.
//  - NOCOMPRESS: at least one byte per pixel.
std::uint64_t codec_reach(const Table& t, const ArrayRange& stored) noexcept {
  using quorb_base::limits::checked_mul;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bytes = stored.length;
  switch (t.codec) {
    case TileCodec::kRice: {
      // Fewer bytes than one raw first value can hold no pixels.
      if (bytes < t.bytes_per_pixel) return 0;
      // The FS field is 3, 4 or 5 bits for 1-, 2- or 4-byte pixels.
      const std::uint64_t fs_bits = t.bytes_per_pixel == 1 ? 3 : t.bytes_per_pixel == 2 ? 4 : 5;
      // For example, 100 bytes at 4 bytes per pixel give (96 × 8) / 5 = 153 blocks, which is 4896
      // pixels at block size 32.
      const std::uint64_t blocks = (bytes - t.bytes_per_pixel) * 8 / fs_bits;
      return checked_mul(blocks, static_cast<std::uint64_t>(t.block_size)).value_or(kMax);
    }
    case TileCodec::kGzip1:
    case TileCodec::kGzip2:
      return checked_mul(bytes, 1032).value_or(kMax);
    case TileCodec::kPlio1:
      return stored.element_size == 2 ? plio_reach(t.bytes(stored)) : 0;
    case TileCodec::kNoCompress:
      return bytes;
  }
  // Only an enum value outside the listed codecs reaches this line, and the maximum makes the
  // estimate refuse nothing.
  return kMax;
}

// True when a PLIO_1 line list holds the values of unsigned 16-bit data rather than their
// stored form: with BZERO 32768 the list carries stored value + 32768, as cfitsio writes and
// reads it (for 16- and 32-bit images alike, whatever BSCALE).
bool plio_lists_offset_values(const Table& t) noexcept {
  // BZERO must be exactly 32768 and ZBITPIX must be 16 or 32. Any other case keeps the decoded
  // values as they are.
  if (t.zbitpix != 16 && t.zbitpix != 32) return false;
  const HeaderValue* bzero = find_card(t.cards, "BZERO");
  return bzero != nullptr && bzero->as_f64() == 32768.0;
}

// Room beyond what the stored bytes account for, so that small images are never refused by
// the estimate (samples).
constexpr std::uint64_t kReachSlack = std::uint64_t{1} << 24;

// Holds the image's axis lengths, the tile length along each axis, the ceiling count of tiles
// along each axis, and their product. Tile numbers run with axis 0 fastest.
struct Grid {
  std::vector<std::uint64_t> axes;
  std::vector<std::uint64_t> tile;
  std::vector<std::uint64_t> tiles_per_axis;
  std::uint64_t tile_count = 1;
};

// Start, length and kept flag of tile `t`, and its pixel count.
struct TilePlace {
  std::vector<std::uint64_t> start;
  std::vector<std::uint64_t> length;
  bool kept = true;
};

// Splits tile number t into per-axis indices, axis 0 fastest, and clips the last tile on each
// axis. For example, axes 100 × 50 with tiles 30 × 50 give 4 × 1 tiles, and t = 3 starts at 90
// with length 10. Tiles starting at or past `planes` on axis 3, or off index 0 on any later axis,
// are not kept.
TilePlace place_of(const Grid& g, std::uint64_t t, std::size_t planes) {
  TilePlace p;
  const std::size_t k = g.axes.size();
  p.start.resize(k);
  p.length.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t index = t % g.tiles_per_axis[i];
    t /= g.tiles_per_axis[i];
    p.start[i] = index * g.tile[i];
    p.length[i] = std::min(g.axes[i] - p.start[i], g.tile[i]);
  }
  if (k >= 3) {
    if (p.start[2] >= planes) p.kept = false;
    for (std::size_t i = 3; i < k; ++i) {
      if (p.start[i] != 0) p.kept = false;
    }
  }
  return p;
}

// Multiplies the tile's lengths, and returns nullopt when the product overflows.
std::optional<std::uint64_t> pixel_count_of(const TilePlace& p) {
  std::uint64_t n = 1;
  for (const std::uint64_t len : p.length) {
    const auto m = quorb_base::limits::checked_mul(n, len);
    if (!m) return std::nullopt;
    n = *m;
  }
  return n;
}

// The stored bytes of tile `row` and how far they reach, best effort (0 when unlocatable).
std::uint64_t tile_reach(const Table& t, std::uint64_t row) {
  const auto main = t.array(row, t.compressed_column);
  if (!main) return 0;
  if (main->length > 0) return codec_reach(t, *main);
  if (t.gzip_column) {
    const auto a = t.array(row, *t.gzip_column);
    return a ? quorb_base::limits::checked_mul(a->length, 1032).value_or(UINT64_MAX) : 0;
  }
  if (t.uncompressed_column) {
    const auto a = t.array(row, *t.uncompressed_column);
    return a ? a->length : 0;
  }
  return 0;
}

}  // namespace

// The data unit is NAXIS1 × NAXIS2 bytes of rows plus PCOUNT bytes of heap. For example, 8 × 10 +
// 100 gives 180. It returns nullopt for a missing or negative value, or on overflow.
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

// Scans ZNAME1, ZNAME2, and so on, and stops at the first index whose ZNAME is missing or not a
// string. A trimmed, case-insensitive match gives that index's ZVAL as card_i64 reads it.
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

// Reads an optional decimal repeat, refusing overflow, then one upper-cased type letter. P and Q
// also need an element letter right after it. Anything later is ignored, so "1PB(200)" gives
// repeat 1, code P, element B.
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

// Validates the compression cards and the table layout before any data is read. It then reads the
// whole data unit (rows and heap) into t.data and records where each needed column sits in a row.
// The order matters: the size, codec and columns are checked, and the file's remaining length is
// checked before memory for the data is reserved.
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
  // RICE_ONE is accepted as another name for Rice.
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

  if (t.codec == TileCodec::kRice) {
    // Without ZNAMEn parameters, Rice uses block size 32 and 4-byte pixels.
    t.block_size = parameter(table_cards, "BLOCKSIZE").value_or(32);
    if (t.block_size < 1) return std::unexpected(malformed("invalid Rice BLOCKSIZE"));
    const std::int64_t bytepix = parameter(table_cards, "BYTEPIX").value_or(4);
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) {
      return std::unexpected(FitsError::unsupported("Rice BYTEPIX " + std::to_string(bytepix)));
    }
    t.bytes_per_pixel = static_cast<std::uint64_t>(bytepix);
  }

  // Any other method, or no ZQUANTIZ at all, leaves quantize at its default.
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
  // Without THEAP, the heap starts right after the rows.
  t.heap_offset = theap ? *theap : static_cast<std::int64_t>(main_bytes);

  std::vector<std::pair<std::string, Column>> columns;
  const auto tfields = card_i64(table_cards, "TFIELDS");
  if (tfields && *tfields > 0) {
    // At most 999 columns are read, whatever TFIELDS says.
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
      if (form->code == 'X') {
        // Bit columns round up to whole bytes, so 13 bits take 2 bytes. A letter with no size that
        // is not X leaves width empty and is refused.
        width = form->repeat / 8 + (form->repeat % 8 != 0 ? 1 : 0);
      } else if (const std::uint64_t size = element_bytes(form->code); size != 0) {
        width = quorb_base::limits::checked_mul(size, form->repeat);
      }
      if (!width) return std::unexpected(malformed("invalid TFORM" + index));
      const HeaderValue* ttype = find_card(table_cards, "TTYPE" + index);
      std::string column_name = ttype != nullptr && ttype->is_string()
                                    ? quorb_base::to_ascii_upper(internal::trim(ttype->text()))
                                    : std::string();
      // A column with repeat 0 takes no bytes and is not registered, so no lookup can find it.
      if (form->repeat > 0) {
        columns.emplace_back(std::move(column_name), Column{offset, form->code, form->element});
      }
      const auto next = quorb_base::limits::checked_add(offset, *width);
      if (!next) return std::unexpected(malformed("implausible table row"));
      offset = *next;
    }
    // No column may end past NAXIS1, so every recorded offset lies within a row.
    if (offset > *naxis1) return std::unexpected(malformed("table columns overrun NAXIS1"));
  }
  // The first column with the name wins. Names were trimmed and upper-cased at 836, so wanted
  // names must be given in upper case.
  auto find_column = [&columns](std::string_view wanted) -> std::optional<Column> {
    for (const auto& [n, c] : columns) {
      if (n == wanted) return c;
    }
    return std::nullopt;
  };
  // Only P or Q columns can hold per-tile arrays. A column of another type with the same name
  // counts as absent.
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
  // Reservation comes first, and any error it gives is returned before the buffer is resized and
  // filled.
  QUORB_TRY(internal::try_reserve(t.data, *total, "table buffer"));
  t.data.resize(static_cast<std::size_t>(*total));
  QUORB_TRY(read_payload_exact(file, t.data));

  t.gzip_column = descriptor_column("GZIP_COMPRESSED_DATA");
  t.uncompressed_column = descriptor_column("UNCOMPRESSED_DATA");
  t.zscale_column = find_column("ZSCALE");
  t.zzero_column = find_column("ZZERO");
  t.zblank_column = find_column("ZBLANK");
  // ZDITHER0 defaults to 1 when absent.
  t.dither_offset = card_i64(table_cards, "ZDITHER0").value_or(1);
  // Later lookups in scalar, tile, unquantize and decompress read these copied cards.
  t.cards.assign(table_cards.begin(), table_cards.end());
  return t;
}

// Reads the row's heap descriptor, which is a count and then an offset, as two big-endian 32-bit
// values for P or two 64-bit values for Q. The bytes start at heap_offset + offset and span count
// × element size. For example, P with count 10 and offset 40 over 'I' elements gives 20 bytes at
// heap_offset + 40. The descriptor and the bytes must both lie inside data.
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
  const std::uint64_t element = column.element == 'X' ? 0 : element_bytes(column.element);
  if (element == 0) return std::unexpected(malformed("invalid array type"));
  const std::byte* p = data.data() + *at;
  const std::int64_t count =
      q ? static_cast<std::int64_t>(load_be<std::uint64_t>(p))
        : static_cast<std::int64_t>(static_cast<std::int32_t>(load_be<std::uint32_t>(p)));
  const std::int64_t offset =
      q ? static_cast<std::int64_t>(load_be<std::uint64_t>(p + 8))
        : static_cast<std::int64_t>(static_cast<std::int32_t>(load_be<std::uint32_t>(p + 4)));
  if (count < 0 || offset < 0) return std::unexpected(malformed("invalid heap descriptor"));
  const auto start =
      checked_add(static_cast<std::uint64_t>(heap_offset), static_cast<std::uint64_t>(offset));
  const auto length = checked_mul(static_cast<std::uint64_t>(count), element);
  // Both start and length are kept within INT64_MAX.
  if (!start || !length || *start > static_cast<std::uint64_t>(INT64_MAX) ||
      *length > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(malformed("invalid heap descriptor"));
  }
  if (!quorb_base::limits::span_within(*start, *length, data.size())) {
    return std::unexpected(malformed("heap descriptor runs past the heap"));
  }
  return ArrayRange{*start, *length, element};
}

// With a column, it reads that row's value as B, I, J, K, E or D, and any other type is an error.
// Without a column, it reads the header card named `name` as an integer, a float or a parsed
// string. A missing card or any other kind gives an empty optional rather than an error.
std::expected<std::optional<double>, FitsError> Table::scalar(std::uint64_t row,
                                                              const std::optional<Column>& column,
                                                              std::string_view name) const {
  if (column) {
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

std::expected<TileSamples, FitsError> Table::tile(std::uint64_t row, std::uint64_t pixel_count,
                                                  std::optional<std::int64_t> image_blank) const {
  // A floating-point image with ZSCALE as a column or a card holds quantized integers. Without
  // ZSCALE, its tiles are expected to hold floats directly.
  const bool quantized =
      zbitpix < 0 && (zscale_column.has_value() || find_card(cards, "ZSCALE") != nullptr);
  const bool floating = zbitpix < 0 && !quantized;

  QUORB_ASSIGN_OR_RETURN(const ArrayRange main, array(row, compressed_column));
  // An empty compressed array means the tile was stored another way: raw GZIP bytes or plain
  // values. With neither column, the tile is an error. The kind of the fallback samples must match
  // the image's sign of ZBITPIX.
  if (main.length == 0) {
    std::expected<TileSamples, FitsError> fallback =
        std::unexpected(malformed("tile " + std::to_string(row + 1) + " holds no data"));
    if (gzip_column) {
      QUORB_ASSIGN_OR_RETURN(const ArrayRange a, array(row, *gzip_column));
      QUORB_ASSIGN_OR_RETURN(const std::vector<std::byte> raw, inflate(bytes(a), pixel_count));
      // zbitpix < 0 is passed here rather than `floating`, so a quantized image's fallback tile is
      // read as floating-point values.
      fallback = values(raw, pixel_count, zbitpix < 0);
    } else if (uncompressed_column) {
      QUORB_ASSIGN_OR_RETURN(const ArrayRange a, array(row, *uncompressed_column));
      fallback = raw_values(bytes(a), a.element_size, uncompressed_column->element, pixel_count);
    }
    if (fallback && is_floating(*fallback) != (zbitpix < 0)) {
      return std::unexpected(malformed("tile " + std::to_string(row + 1) +
                                       " holds samples of the wrong kind for its image"));
    }
    return fallback;
  }

  const std::span<const std::byte> stored = bytes(main);
  // This error is a placeholder that every codec branch overwrites.
  std::expected<TileSamples, FitsError> decoded = std::unexpected(FitsError::not_fits());
  switch (codec) {
    case TileCodec::kRice: {
      auto v = rice_decode(stored, pixel_count, block_size, bytes_per_pixel);
      if (!v) return std::unexpected(v.error());
      decoded = TileSamples(std::move(*v));
      break;
    }
    case TileCodec::kGzip1: {
      QUORB_ASSIGN_OR_RETURN(const std::vector<std::byte> raw, inflate(stored, pixel_count));
      decoded = values(raw, pixel_count, floating);
      break;
    }
    case TileCodec::kGzip2: {
      QUORB_ASSIGN_OR_RETURN(const std::vector<std::byte> raw, inflate(stored, pixel_count));
      // The per-pixel byte width is taken from the inflated size, so 4000 bytes for 1000 pixels
      // gives 4. The max with 1 avoids dividing by zero.
      const std::size_t width = raw.size() / std::max<std::uint64_t>(pixel_count, 1);
      decoded = values(unshuffle(raw, width), pixel_count, floating);
      break;
    }
    case TileCodec::kPlio1: {
      if (main.element_size != 2) {
        return std::unexpected(malformed("PLIO_1 data must be 16-bit words"));
      }
      auto v = plio_decode(stored, pixel_count);
      if (!v) return std::unexpected(v.error());
      if (plio_lists_offset_values(*this)) {
        for (std::int64_t& x : *v) x -= 32768;
      }
      decoded = TileSamples(std::move(*v));
      break;
    }
    case TileCodec::kNoCompress:
      decoded = values(stored, pixel_count, floating);
      break;
  }
  if (!decoded) return decoded;

  // The null value is taken in this order: the row's ZBLANK column, then an integer ZBLANK card,
  // then a float ZBLANK card saturated to int64, and last the image's BLANK.
  std::optional<std::int64_t> null_value;
  if (zblank_column) {
    QUORB_ASSIGN_OR_RETURN(const std::optional<double> z, scalar(row, zblank_column, "ZBLANK"));
    if (z) null_value = saturate_to_i64(*z);
  } else if (const HeaderValue* c = find_card(cards, "ZBLANK"); c && c->is_integer()) {
    null_value = c->integer_value();
  } else if (c && c->is_float()) {
    null_value = saturate_to_i64(c->float_value());
  } else {
    null_value = image_blank;
  }

  // Float samples pass through unchanged for floating-point images. An integer image cannot take
  // them.
  if (is_floating(*decoded)) {
    if (zbitpix > 0)
      return std::unexpected(malformed("integer image tile holds floating-point data"));
    return decoded;
  }
  auto& ints = std::get<std::vector<std::int64_t>>(*decoded);
  // Missing ZSCALE or ZZERO values default to 1 and 0.
  if (quantized) {
    QUORB_ASSIGN_OR_RETURN(const std::optional<double> scale, scalar(row, zscale_column, "ZSCALE"));
    QUORB_ASSIGN_OR_RETURN(const std::optional<double> zero, scalar(row, zzero_column, "ZZERO"));
    return unquantize(row, ints, null_value, scale.value_or(1.0), zero.value_or(0.0));
  }
  if (zbitpix < 0) {
    return std::unexpected(
        malformed("floating-point tile holds integers but no ZSCALE to restore them"));
  }
  // Tile nulls are rewritten to the image's BLANK, so every tile marks nulls alike. For example, a
  // ZBLANK of −1 with a BLANK of −32768 turns each −1 into −32768.
  if (null_value && image_blank && *null_value != *image_blank) {
    std::replace(ints.begin(), ints.end(), *null_value, *image_blank);
  }
  return decoded;
}

// Restores floating-point values as x × scale + zero, or with dithering as (x − d + 0.5) × scale +
// zero. Here d walks random_sequence from an index picked by the row and ZDITHER0. Integers equal
// to the null value become NaN. ZBITPIX −32 gives floats and any other value gives doubles.
TileSamples Table::unquantize(std::uint64_t row, std::span<const std::int64_t> v,
                              std::optional<std::int64_t> null_value, double scale,
                              double zero) const {
  const auto& seq = random_sequence();
  const auto n = static_cast<std::int64_t>(kRandomCount);
  const std::int64_t r = static_cast<std::int64_t>(row % kRandomCount);
  // The seed is ((row mod N) + (ZDITHER0 mod N) − 1) mod N, so row 0 with ZDITHER0 1 starts at
  // seed 0.
  std::int64_t iseed = (r + dither_offset % n - 1) % n;
  // A ZDITHER0 of 0 or less can make the seed negative, for example −1 for row 0, which wraps to N
  // − 1.
  if (iseed < 0) iseed += n;
  auto index_of = [&seq](std::int64_t s) {
    return static_cast<std::int64_t>(static_cast<double>(seq[static_cast<std::size_t>(s)]) * 500.0);
  };
  std::int64_t next = index_of(iseed);
  const bool dither = quantize != QuantizeMethod::kNoDither;
  const bool zero_code = quantize == QuantizeMethod::kSubtractiveDither2;
  constexpr std::int64_t kZeroValue = -2147483646;
  auto convert = [&](std::int64_t x) -> double {
    double value;
    if (!dither) {
      value = static_cast<double>(x) * scale + zero;
    } else {
      // With DITHER_2, the code −2147483646 stands for an exact 0.0. It still uses up one dither
      // value, as nulls do, so later pixels keep their place in the sequence.
      if (zero_code && x == kZeroValue) {
        value = 0.0;
      } else {
        value = (static_cast<double>(x) - static_cast<double>(seq[static_cast<std::size_t>(next)]) +
                 0.5) *
                    scale +
                zero;
      }
      // When the index reaches the end of the sequence, the seed advances and the index restarts
      // from that seed's entry.
      if (++next == n) {
        iseed = (iseed + 1) % n;
        next = index_of(iseed);
      }
    }
    if (null_value && x == *null_value) return std::numeric_limits<double>::quiet_NaN();
    return value;
  };
  if (zbitpix == -32) {
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(convert(v[i]));
    return out;
  }
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = convert(v[i]);
  return out;
}

// Writes `count` samples from index `first` as big-endian values of the image's BITPIX width.
// Integers are truncated to their low bytes, and floats are converted to single or double
// precision. A sample kind that does not match BITPIX throws logic_error.
void write_samples(const TileSamples& tile, std::size_t first, std::size_t count,
                   std::int64_t bitpix, std::span<std::byte> destination) {
  std::byte* dst = destination.data();
  if (const auto* ints = std::get_if<std::vector<std::int64_t>>(&tile)) {
    const std::int64_t* src = ints->data() + first;
    switch (bitpix) {
      case 8:
        // 8-bit output keeps only the low byte of each integer.
        for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<std::byte>(src[i] & 0xFF);
        return;
      case 16:
        for (std::size_t i = 0; i < count; ++i) {
          store_be(dst + 2 * i, static_cast<std::uint16_t>(src[i]));
        }
        return;
      case 32:
        for (std::size_t i = 0; i < count; ++i) {
          store_be(dst + 4 * i, static_cast<std::uint32_t>(src[i]));
        }
        return;
      case 64:
        for (std::size_t i = 0; i < count; ++i) {
          store_be(dst + 8 * i, static_cast<std::uint64_t>(src[i]));
        }
        return;
      default:
        throw std::logic_error("integer tile samples for a floating-point image");
    }
  }
  auto write_floats = [&](const auto* src) {
    if (bitpix == -32) {
      for (std::size_t i = 0; i < count; ++i) {
        store_be(dst + 4 * i, std::bit_cast<std::uint32_t>(static_cast<float>(src[i])));
      }
    } else if (bitpix == -64) {
      for (std::size_t i = 0; i < count; ++i) {
        store_be(dst + 8 * i, std::bit_cast<std::uint64_t>(static_cast<double>(src[i])));
      }
    } else {
      throw std::logic_error("floating-point tile samples for an integer image");
    }
  };
  if (const auto* singles = std::get_if<std::vector<float>>(&tile)) {
    write_floats(singles->data() + first);
  } else {
    write_floats(std::get<std::vector<double>>(tile).data() + first);
  }
}

// Lays out the tile grid from ZNAXISn and ZTILEn, checks it against the table and the requested
// size, and estimates whether the stored bytes could hold the image. Only then does it reserve the
// output. It decodes the kept tiles in parallel and copies each one's rows into plane-major,
// row-major order.
std::expected<std::vector<std::byte>, FitsError> decompress(
    const Table& table, std::size_t width, std::size_t height, std::size_t planes,
    std::optional<std::int64_t> image_blank) {
  using quorb_base::limits::checked_add;
  using quorb_base::limits::checked_mul;
  Grid g;
  const auto axes = image_axes(table.cards);
  if (!axes) return std::unexpected(malformed("invalid ZNAXISn"));
  g.axes = *axes;
  for (std::size_t i = 0; i < g.axes.size(); ++i) {
    const HeaderValue* z = find_card(table.cards, "ZTILE" + std::to_string(i + 1));
    const std::optional<std::int64_t> ti = z != nullptr ? z->as_i64() : std::nullopt;
    if (ti && *ti <= 0) return std::unexpected(malformed("invalid ZTILEn"));
    // Without ZTILEn, a tile is one whole row: the full first axis and 1 along every other axis.
    // For example, a 100 × 50 image gives 50 tiles of 100 × 1.
    const std::uint64_t size = ti ? static_cast<std::uint64_t>(*ti) : (i == 0 ? g.axes[0] : 1);
    g.tile.push_back(size);
    // This is a ceiling division. Size is 0 only when the first axis has length 0 and no ZTILE1,
    // which gives no tiles.
    const std::uint64_t per_axis = size == 0 ? 0 : g.axes[i] / size + (g.axes[i] % size != 0);
    g.tiles_per_axis.push_back(per_axis);
    const auto product = checked_mul(g.tile_count, per_axis);
    if (!product) return std::unexpected(malformed("implausible tile count"));
    g.tile_count = *product;
  }
  // With no axes, the empty product would leave the count at 1, so it is set to 0.
  if (g.axes.empty()) g.tile_count = 0;
  // Each tile needs its own table row, and rows beyond the tile count are ignored.
  if (static_cast<std::uint64_t>(table.rows) < g.tile_count) {
    return std::unexpected(malformed("compressed image has fewer tiles than its size needs"));
  }
  // Placement relies on the tiles lying inside width × height.
  if (g.axes.size() < 2 || g.axes[0] != width || g.axes[1] != height) {
    return std::unexpected(malformed("invalid ZNAXISn"));
  }
  // For example, BITPIX −32 gives 4 bytes per sample.
  const std::size_t sample_bytes =
      static_cast<std::size_t>(table.zbitpix < 0 ? -table.zbitpix : table.zbitpix) / 8;
  const auto samples =
      checked_mul(width, height).and_then([&](auto m) { return checked_mul(m, planes); });
  const auto out_bytes = samples.and_then([&](auto m) { return checked_mul(m, sample_bytes); });
  if (!out_bytes) return std::unexpected(malformed("pixel buffer allocation failed"));

  // Which tiles are decoded, their pixel counts, and whether the stored bytes can account for
  // the declared image before it is reserved.
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> counts;
  std::uint64_t reach = 0;
  // Every kept tile must fit its own reach within the slack, and so must the whole image. A
  // declared size far beyond what the stored bytes could hold is refused before any output memory
  // is reserved.
  for (std::uint64_t t = 0; t < g.tile_count; ++t) {
    const TilePlace p = place_of(g, t, planes);
    if (!p.kept) continue;
    const auto n = pixel_count_of(p);
    if (!n) return std::unexpected(malformed("implausible tile size"));
    const std::uint64_t r = tile_reach(table, t);
    // n > r is tested first, so the subtraction cannot wrap.
    if (*n > r && *n - r > kReachSlack) {
      return std::unexpected(malformed("compressed image is larger than its tiles could hold"));
    }
    reach = checked_add(reach, r).value_or(UINT64_MAX);
    kept.push_back(t);
    counts.push_back(*n);
  }
  if (*samples > reach && *samples - reach > kReachSlack) {
    return std::unexpected(malformed("compressed image is larger than its tiles could hold"));
  }

  std::vector<std::byte> out;
  QUORB_TRY(internal::try_reserve(out, *out_bytes, "pixel buffer"));
  out.resize(static_cast<std::size_t>(*out_bytes));

  // The first failing tile in tile order is the one reported, as if decoded one by one.
  std::atomic<std::size_t> first_failure{kept.size()};
  std::mutex failure_lock;
  std::optional<FitsError> failure;
  std::uint64_t typical = 1;
  for (const auto c : counts) typical = std::max(typical, c);
  // Batches aim at about 65536 pixels, sized by the largest tile. For example, 100-pixel tiles go
  // 655 to a batch, and tiles over 65536 pixels go one at a time.
  const std::size_t grain =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / typical));
  quorb_base::pool::parallel_for(0, kept.size(), grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      // Tiles after a known failure are skipped. Earlier tiles still run, so a failure with a
      // lower index can still take its place.
      if (k > first_failure.load(std::memory_order_relaxed)) return;
      const std::uint64_t t = kept[k];
      auto decoded = table.tile(t, counts[k], image_blank);
      if (!decoded) {
        std::lock_guard lock(failure_lock);
        // Under the lock, only a failure with a lower index replaces the recorded one.
        if (k < first_failure.load(std::memory_order_relaxed)) {
          first_failure.store(k, std::memory_order_relaxed);
          failure = std::move(decoded.error());
        }
        return;
      }
      const TilePlace p = place_of(g, t, planes);
      const std::size_t l1 = p.length[0];
      const std::size_t l2 = p.length[1];
      const std::size_t s1 = p.start[0];
      const std::size_t s2 = p.start[1];
      const std::size_t s3 = p.length.size() >= 3 ? p.start[2] : 0;
      const std::size_t l3 = p.length.size() >= 3 ? p.length[2] : 1;
      // A kept tile starts below `planes`, so the subtraction cannot wrap, and planes past
      // `planes` are clipped.
      const std::size_t plane_count = std::min(planes - s3, l3);
      for (std::size_t pl = 0; pl < plane_count; ++pl) {
        for (std::size_t r = 0; r < l2; ++r) {
          // The output is plane, then row, then column. Tile samples also run with axis 0 fastest,
          // so plane pl, row r begins at pl × l1 × l2 + r × l1.
          const std::size_t at = ((s3 + pl) * height + s2 + r) * width + s1;
          write_samples(*decoded, pl * l1 * l2 + r * l1, l1, table.zbitpix,
                        std::span<std::byte>(out).subspan(at * sample_bytes, l1 * sample_bytes));
        }
      }
    }
  });
  // A recorded failure replaces the whole image, and partial output is discarded.
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// Reads the table's data unit from `file`, then decodes it to the spec's width, height and plane
// count.
std::expected<std::vector<std::byte>, FitsError> decompress_image(
    std::span<const HeaderCard> table_cards, InputFile& file, const ImageSpec& spec,
    std::optional<std::int64_t> image_blank) {
  QUORB_ASSIGN_OR_RETURN(const Table table, Table::read(table_cards, file));
  return decompress(table, spec.width, spec.height, spec.planes, image_blank);
}

}  // namespace quorb_fits::compressed
