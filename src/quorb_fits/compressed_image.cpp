// Tile-compressed images: the tile grid, checking the tiles can hold the declared image, and
// placing the decoded tiles into one image buffer.
#include "quorb_fits/compressed.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_fits/internal/buffers.hpp"
#include "quorb_fits/internal/compressed.hpp"

namespace quorb_fits::compressed {
namespace {

using internal::malformed;
using quorb_base::store_be;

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
      if (bytes < t.bytes_per_pixel) return 0;
      const std::uint64_t fs_bits = t.bytes_per_pixel == 1 ? 3 : t.bytes_per_pixel == 2 ? 4 : 5;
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
  return kMax;
}

// Room beyond what the stored bytes account for, so that small images are never refused by
// the estimate (samples).
constexpr std::uint64_t kReachSlack = std::uint64_t{1} << 24;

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

void write_samples(const TileSamples& tile, std::size_t first, std::size_t count,
                   std::int64_t bitpix, std::span<std::byte> destination) {
  std::byte* dst = destination.data();
  if (const auto* ints = std::get_if<std::vector<std::int64_t>>(&tile)) {
    const std::int64_t* src = ints->data() + first;
    switch (bitpix) {
      case 8:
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
    const std::uint64_t size = ti ? static_cast<std::uint64_t>(*ti) : (i == 0 ? g.axes[0] : 1);
    g.tile.push_back(size);
    const std::uint64_t per_axis = size == 0 ? 0 : g.axes[i] / size + (g.axes[i] % size != 0);
    g.tiles_per_axis.push_back(per_axis);
    const auto product = checked_mul(g.tile_count, per_axis);
    if (!product) return std::unexpected(malformed("implausible tile count"));
    g.tile_count = *product;
  }
  if (g.axes.empty()) g.tile_count = 0;
  if (static_cast<std::uint64_t>(table.rows) < g.tile_count) {
    return std::unexpected(malformed("compressed image has fewer tiles than its size needs"));
  }
  // Placement relies on the tiles lying inside width × height.
  if (g.axes.size() < 2 || g.axes[0] != width || g.axes[1] != height) {
    return std::unexpected(malformed("invalid ZNAXISn"));
  }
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
  for (std::uint64_t t = 0; t < g.tile_count; ++t) {
    const TilePlace p = place_of(g, t, planes);
    if (!p.kept) continue;
    const auto n = pixel_count_of(p);
    if (!n) return std::unexpected(malformed("implausible tile size"));
    const std::uint64_t r = tile_reach(table, t);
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
  const std::size_t grain =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / typical));
  quorb_base::pool::parallel_for(0, kept.size(), grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      if (k > first_failure.load(std::memory_order_relaxed)) return;
      const std::uint64_t t = kept[k];
      auto decoded = table.tile(t, counts[k], image_blank);
      if (!decoded) {
        std::lock_guard lock(failure_lock);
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
      const std::size_t plane_count = std::min(planes - s3, l3);
      for (std::size_t pl = 0; pl < plane_count; ++pl) {
        for (std::size_t r = 0; r < l2; ++r) {
          const std::size_t at = ((s3 + pl) * height + s2 + r) * width + s1;
          write_samples(*decoded, pl * l1 * l2 + r * l1, l1, table.zbitpix,
                        std::span<std::byte>(out).subspan(at * sample_bytes, l1 * sample_bytes));
        }
      }
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::expected<std::vector<std::byte>, FitsError> decompress_image(
    std::span<const HeaderCard> table_cards, InputFile& file, const ImageSpec& spec,
    std::optional<std::int64_t> image_blank) {
  QUORB_ASSIGN_OR_RETURN(const Table table, Table::read(table_cards, file));
  return decompress(table, spec.width, spec.height, spec.planes, image_blank);
}

}  // namespace quorb_fits::compressed
