// HDU walk: primary header, extensions in file order, INHERIT merge.
#include "quorb_fits/hdu.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_fits/compressed.hpp"

namespace quorb_fits {
namespace {

// kEofFirstBlock and kBadMagic mean the input is not this kind of file at all; kEofLater means a
// header began but ran out before any END card.
enum class ReadStatus { kOk, kEofFirstBlock, kEofLater, kBadMagic };

// Callers use bytes only when status is kOk; on other statuses it may end in a short or rejected
// block.
struct RawHeader {
  ReadStatus status = ReadStatus::kOk;
  std::vector<std::byte> bytes;
};

// Only an exact "END " prefix at the start of some card in the block counts, so "END\t" is not
// seen here.
bool block_has_end(std::span<const std::byte> block) noexcept {
  for (std::size_t c = 0; c < kBlockSize; c += kCardSize) {
    const auto* p = reinterpret_cast<const char*>(block.data() + c);
    if (std::string_view(p, 4) == "END ") return true;
  }
  return false;
}

// Reads whole blocks up to the first block holding an END card.
std::expected<RawHeader, FitsError> read_header_blocks(InputFile& file, std::string_view magic) {
  RawHeader raw;
  // first is true only on the first pass, the only block where a short read or a wrong magic word
  // is judged.
  for (bool first = true;; first = false) {
    const std::size_t at = raw.bytes.size();
    // The buffer grows one block at a time and the new block is read into it in place.
    raw.bytes.resize(at + kBlockSize);
    const std::span<std::byte> block(raw.bytes.data() + at, kBlockSize);
    QUORB_ASSIGN_OR_RETURN(const std::size_t got, file.read_up_to(block));
    // A short read ends the scan: on the first block there is no header at all; later the header
    // is cut off.
    if (got < kBlockSize) {
      raw.status = first ? ReadStatus::kEofFirstBlock : ReadStatus::kEofLater;
      return raw;
    }
    // The magic word must stand at offset 0 of the first block: "SIMPLE" for a primary, "XTENSION"
    // for an extension.
    if (first &&
        std::string_view(reinterpret_cast<const char*>(block.data()), magic.size()) != magic) {
      raw.status = ReadStatus::kBadMagic;
      return raw;
    }
    // Stopping at the first block with END leaves the file just past that block.
    if (block_has_end(block)) return raw;
  }
}

// e.g. axes {100, 0} hold no image, and neither does {} with min_axes 1.
bool holds_image(const std::vector<std::uint64_t>& axes, std::size_t min_axes) {
  return axes.size() >= min_axes &&
         std::none_of(axes.begin(), axes.end(), [](auto n) { return n == 0; });
}

// Data-unit size of an extension that is passed over, rounded up to whole blocks; none when a
// declaration is unusable or the arithmetic overflows.
std::optional<std::uint64_t> skipped_data_size(std::span<const HeaderCard> cards) {
  // An unusable NAXISn makes the size unknown, which ends the walk in locate_image.
  const auto axes = axis_lengths(cards);
  if (!axes) return std::nullopt;
  const auto bitpix = card_i64(cards, "BITPIX");
  if (!bitpix) return std::nullopt;
  const std::int64_t pcount = card_i64(cards, "PCOUNT").value_or(0);
  const std::int64_t gcount = card_i64(cards, "GCOUNT").value_or(1);
  if (pcount < 0 || gcount < 0) return std::nullopt;
  // NAXIS 0 means no data unit, whatever PCOUNT or GCOUNT say.
  if (axes->empty()) return 0;
  const bool groups = is_random_groups(cards);
  std::optional<std::uint64_t> product = 1;
  // For random groups the first axis, NAXIS1 = 0, is left out of the product; NAXIS1 0 and NAXIS2
  // 10 give 10.
  for (std::size_t i = groups ? 1 : 0; i < axes->size() && product; ++i) {
    product = quorb_base::limits::checked_mul(*product, (*axes)[i]);
  }
  if (!product) return std::nullopt;
  // Bytes per value are |BITPIX| / 8, with the magnitude taken in unsigned arithmetic; BITPIX -32
  // gives 4.
  const std::uint64_t bytes_per_value = (*bitpix < 0 ? 0 - static_cast<std::uint64_t>(*bitpix)
                                                     : static_cast<std::uint64_t>(*bitpix)) /
                                        8;
  // Size is bytes per value × GCOUNT × (PCOUNT + product), each step checked; BITPIX 8, 24 × 1000
  // and PCOUNT 5000 give 29000 bytes.
  const auto values = quorb_base::limits::checked_add(static_cast<std::uint64_t>(pcount), *product);
  if (!values) return std::nullopt;
  auto size = quorb_base::limits::checked_mul(bytes_per_value, static_cast<std::uint64_t>(gcount));
  if (size) size = quorb_base::limits::checked_mul(*size, *values);
  // The total is rounded up to whole blocks, e.g. 29000 becomes 31680 in the tests.
  if (size) size = quorb_base::limits::checked_round_up(*size, kBlockSize);
  return size;
}

}  // namespace

// A missing NAXIS1 gives an empty optional, which compares unequal to 0, so the result is false.
bool is_random_groups(std::span<const HeaderCard> cards) noexcept {
  if (card_i64(cards, "NAXIS1") != 0) return false;
  return std::any_of(cards.begin(), cards.end(), [](const HeaderCard& c) {
    return c.keyword == "GROUPS" && c.value.is_true();
  });
}

std::optional<std::vector<std::uint64_t>> axis_lengths(std::span<const HeaderCard> cards) {
  // Clamping makes a missing or negative NAXIS give no axes, and makes NAXIS 1000 read only NAXIS1
  // to NAXIS999.
  const std::int64_t naxis = std::clamp<std::int64_t>(card_i64(cards, "NAXIS").value_or(0), 0, 999);
  std::vector<std::uint64_t> axes;
  axes.reserve(static_cast<std::size_t>(naxis));
  for (std::int64_t i = 1; i <= naxis; ++i) {
    const auto n = card_i64(cards, "NAXIS" + std::to_string(i));
    // One NAXISn for which card_i64 yields nothing, or a negative value, makes the whole list
    // unknown.
    if (!n || *n < 0) return std::nullopt;
    axes.push_back(static_cast<std::uint64_t>(*n));
  }
  return axes;
}

FitsHeader inherit_primary(FitsHeader extension, FitsHeader primary) {
  // These cards are dropped before INHERIT is looked at, so they are gone even when the merge
  // stops early.
  std::erase_if(extension.cards, [](const HeaderCard& c) {
    return c.keyword == "XTENSION" || c.keyword == "PCOUNT" || c.keyword == "GCOUNT";
  });
  const HeaderValue* inherit = extension.find("INHERIT");
  // Only a Logical F stops the merge; a string 'F' or a missing INHERIT still inherits.
  if (inherit && inherit->is_logical() && !inherit->logical_value()) return extension;
  static constexpr std::string_view kNeverInherited[] = {"SIMPLE", "EXTEND",  "BITPIX",  "PCOUNT",
                                                         "GCOUNT", "GROUPS",  "BSCALE",  "BZERO",
                                                         "BLANK",  "DATASUM", "CHECKSUM"};
  // own marks the end of the extension's own cards; the lookup below searches only these, so an
  // extension card always wins over the primary's.
  const std::size_t own = extension.cards.size();
  for (auto& card : primary.cards) {
    const std::string_view k = card.keyword;
    // All NAXIS cards of the primary are skipped, as the extension's own axes describe the image.
    if (k.starts_with("NAXIS")) continue;
    if (std::find(std::begin(kNeverInherited), std::end(kNeverInherited), k) !=
        std::end(kNeverInherited)) {
      continue;
    }
    if (find_card(std::span(extension.cards).first(own), k)) continue;
    extension.cards.push_back(std::move(card));
  }
  // Primary HISTORY and COMMENT lines come after the extension's own.
  for (auto& h : primary.history) extension.history.push_back(std::move(h));
  for (auto& c : primary.comments) extension.comments.push_back(std::move(c));
  return extension;
}

std::expected<LocatedImage, FitsError> locate_image(InputFile& file) {
  QUORB_ASSIGN_OR_RETURN(auto primary_raw, read_header_blocks(file, "SIMPLE"));
  switch (primary_raw.status) {
    case ReadStatus::kEofFirstBlock:
    case ReadStatus::kBadMagic:
      return std::unexpected(FitsError::not_fits());
    case ReadStatus::kEofLater:
      return std::unexpected(FitsError::malformed("header runs past EOF"));
    case ReadStatus::kOk:
      break;
  }
  QUORB_ASSIGN_OR_RETURN(auto parsed, parse_header_cards(primary_raw.bytes));
  // primary_length is the byte offset just past the parsed header, where the primary's data unit
  // begins.
  auto [primary, primary_length] = std::move(parsed);

  const auto primary_axes = axis_lengths(primary.cards);
  // The primary is chosen when it is random groups, has unusable axes, or has one or more axes
  // that are all nonzero; later checks accept or refuse it.
  if (is_random_groups(primary.cards) || !primary_axes || holds_image(*primary_axes, 1)) {
    // Normally the file already stands here; not when a blank-padded END card (such as "END\t")
    // ended the header in a block the block scan read past.
    if (file.position() != primary_length) {
      QUORB_TRY(file.seek(primary_length));
    }
    return LocatedImage{std::move(primary), std::nullopt};
  }

  // offset is the file position of the header of the extension now being looked at.
  std::uint64_t offset = primary_length;
  for (;;) {
    QUORB_TRY(file.seek(offset));
    QUORB_ASSIGN_OR_RETURN(auto raw, read_header_blocks(file, "XTENSION"));
    // A short header or a missing XTENSION ends the walk instead of failing; only read and seek
    // errors are returned.
    if (raw.status != ReadStatus::kOk) break;
    auto ext_parsed = parse_header_cards(raw.bytes);
    // An extension header that does not parse also ends the walk.
    if (!ext_parsed) break;
    auto [ext, ext_length] = std::move(*ext_parsed);
    const auto data_start = quorb_base::limits::checked_add(offset, ext_length);
    if (!data_start) break;
    const HeaderValue* xtension = ext.find("XTENSION");
    // An IMAGE extension needs two or more axes, none zero; anything else is passed over.
    if (xtension && xtension->is_string_equal("IMAGE")) {
      const auto axes = axis_lengths(ext.cards);
      if (axes && holds_image(*axes, 2)) {
        QUORB_TRY(file.seek(*data_start));
        return LocatedImage{inherit_primary(std::move(ext), std::move(primary)), std::nullopt};
      }
    }
    if (xtension && xtension->is_string_equal("BINTABLE")) {
      const HeaderValue* zimage = ext.find("ZIMAGE");
      // A BINTABLE is taken only when ZIMAGE is true and compressed::holds_compressed_image
      // accepts its cards; its cards are kept unchanged in table_cards.
      if (zimage && zimage->is_true() && compressed::holds_compressed_image(ext.cards)) {
        QUORB_TRY(file.seek(*data_start));
        FitsHeader image = compressed::image_header_from_table(ext);
        return LocatedImage{inherit_primary(std::move(image), std::move(primary)),
                            std::move(ext.cards)};
      }
    }
    // Any other extension is skipped by its data size; an unknown or overflowing size ends the
    // walk.
    const auto size = skipped_data_size(ext.cards);
    if (!size) break;
    const auto next = quorb_base::limits::checked_add(*data_start, *size);
    if (!next) break;
    offset = *next;
  }
  // Fallback: the primary, whose own checks then refuse it.
  QUORB_TRY(file.seek(primary_length));
  // The primary holds no image here, so the reader's later checks report it, e.g. as NAXIS 0.
  return LocatedImage{std::move(primary), std::nullopt};
}

}  // namespace quorb_fits
