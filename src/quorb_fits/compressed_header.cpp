// Tile-compressed images: recognising the table and building the image header it describes.
#include "quorb_fits/compressed.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "quorb_fits/internal/text.hpp"

namespace quorb_fits::compressed {
namespace {

// True when `keyword` is `stem` followed by 1 to 3 digits, the first not 0.
bool is_indexed(std::string_view keyword, std::string_view stem) noexcept {
  // Accepts a stem plus one to three digits with no leading zero, so "TFORM12" matches but
  // "TFORM012", "TFORM0" and "TFORM1234" do not.
  if (!keyword.starts_with(stem)) return false;
  const std::string_view n = keyword.substr(stem.size());
  if (n.empty() || n.size() > 3 || n[0] == '0') return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for cards that describe the binary table or its compression rather than the image, so
// image_header_from_table leaves them out.
bool is_dropped(const HeaderCard& card) noexcept {
  static constexpr std::string_view kExact[] = {
      "XTENSION", "BITPIX",   "PCOUNT",   "GCOUNT",  "TFIELDS", "THEAP",   "CHECKSUM", "DATASUM",
      "ZIMAGE",   "ZSIMPLE",  "ZTENSION", "ZBITPIX", "ZNAXIS",  "ZPCOUNT", "ZGCOUNT",  "ZCMPTYPE",
      "ZMASKCMP", "ZQUANTIZ", "ZDITHER0", "ZBLANK",  "ZSCALE",  "ZZERO"};
  static constexpr std::string_view kIndexed[] = {
      "TTYPE", "TFORM", "TUNIT", "TNULL", "TSCAL", "TZERO",  "TDISP", "TBCOL", "TDIM", "TCTYP",
      "TCUNI", "TCRPX", "TCRVL", "TCDLT", "TRPOS", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};
  const std::string_view k = card.keyword;
  // Drops every keyword beginning with NAXIS, whatever follows, because the image axes are rebuilt
  // from the ZNAXISn values.
  if (k.starts_with("NAXIS")) return true;
  if (std::find(std::begin(kExact), std::end(kExact), k) != std::end(kExact)) return true;
  // Only the default extension name is dropped; any other EXTNAME carries over to the image.
  if (k == "EXTNAME" && card.value.is_string_equal("COMPRESSED_IMAGE")) return true;
  return std::any_of(std::begin(kIndexed), std::end(kIndexed),
                     [k](std::string_view stem) { return is_indexed(k, stem); });
}

// Maps the Z-prefixed copies of image keywords back to their names. The table's own CHECKSUM and
// DATASUM are dropped by is_dropped, so a renamed ZHECKSUM does not clash with them.
std::string_view renamed(std::string_view keyword) noexcept {
  if (keyword == "ZEXTEND") return "EXTEND";
  if (keyword == "ZBLOCKED") return "BLOCKED";
  if (keyword == "ZHECKSUM") return "CHECKSUM";
  if (keyword == "ZDATASUM") return "DATASUM";
  return keyword;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> image_axes(std::span<const HeaderCard> cards) {
  const auto znaxis = card_i64(cards, "ZNAXIS");
  if (!znaxis) return std::nullopt;
  // A negative ZNAXIS clamps to 0 and yields an empty list rather than none. For example, ZNAXIS =
  // -1 gives n = 0.
  const std::int64_t n = std::clamp<std::int64_t>(*znaxis, 0, 999);
  std::vector<std::uint64_t> axes;
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto len = card_i64(cards, "ZNAXIS" + std::to_string(i));
    // One missing or negative axis makes the whole list none, not a shorter list.
    if (!len || *len < 0) return std::nullopt;
    axes.push_back(static_cast<std::uint64_t>(*len));
  }
  return axes;
}

bool holds_compressed_image(std::span<const HeaderCard> cards) {
  const auto axes = image_axes(cards);
  return axes && axes->size() >= 2 &&
         std::none_of(axes->begin(), axes->end(), [](std::uint64_t a) { return a == 0; });
}

FitsHeader image_header_from_table(const FitsHeader& table) {
  FitsHeader image;
  auto& out = image.cards;
  if (const HeaderValue* zsimple = table.find("ZSIMPLE")) out.push_back({"SIMPLE", *zsimple});
  // With no usable ZBITPIX the image gets BITPIX 0.
  const std::int64_t zbitpix = card_i64(table.cards, "ZBITPIX").value_or(0);
  out.push_back({"BITPIX", HeaderValue::integer(zbitpix)});
  // When the axes are unusable the header gets NAXIS = 0 and no NAXISn cards.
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
    // Tested after renaming, so a BLANK card already in the table stops the fallback below.
    blank_copied = blank_copied || keyword == "BLANK";
    out.push_back({std::string(keyword), card.value});
  }
  // Only integer images (positive BITPIX) get a BLANK.
  if (zbitpix > 0 && !blank_copied) {
    const bool blank_column =
        std::any_of(table.cards.begin(), table.cards.end(), [](const HeaderCard& c) {
          return is_indexed(c.keyword, "TTYPE") && c.value.is_string() &&
                 internal::trim(c.value.text()) == "ZBLANK";
        });
    if (const HeaderValue* zblank = table.find("ZBLANK")) {
      out.push_back({"BLANK", *zblank});
    } else if (zbitpix >= 9 && zbitpix <= 64 && blank_column) {
      // The most negative value of the signed type; for example ZBITPIX 16 gives -(1 << 15) =
      // -32768. ZBITPIX 64 uses INT64_MIN because 1 << 63 overflows std::int64_t.
      const std::int64_t blank = zbitpix == 64 ? INT64_MIN : -(std::int64_t{1} << (zbitpix - 1));
      out.push_back({"BLANK", HeaderValue::integer(blank)});
    }
  }
  image.history = table.history;
  image.comments = table.comments;
  return image;
}

}  // namespace quorb_fits::compressed
