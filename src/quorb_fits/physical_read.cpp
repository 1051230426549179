// Reading an uncompressed image straight to physical floats: the data unit is cut into blocks
// that pool tasks read at their offsets and convert where they land, so the first touch of the
// destination, the copy out of the page cache and the conversion run on every thread.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_fits/hdu.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/read_image.hpp"

namespace quorb_fits {
namespace {

using quorb_base::load_be;

// Pixels of a plane per pool task, and bytes read at once: a read lands in cache, where it is
// converted before the next one.
constexpr std::size_t kTaskPixels = std::size_t{1} << 18;
constexpr std::size_t kReadBytes = std::size_t{1} << 18;

constexpr std::uint64_t kUnsigned64Zero = 0x8000000000000000ull;
const float kBlankNan = std::bit_cast<float>(kBlankNanBits);

// The converters give the physical float of the stored sample at p, as FitsImage::read_from
// followed by into_physical_f32 gives it for the same BITPIX and scaling.

// BITPIX -32 with BSCALE 1 and BZERO 0: the stored bits.
struct Float32 {
  static constexpr std::size_t kBytes = 4;
  float operator()(const std::byte* p) const noexcept {
    return std::bit_cast<float>(load_be<std::uint32_t>(p));
  }
};

struct ScaledFloat32 {
  static constexpr std::size_t kBytes = 4;
  double bscale;
  double bzero;
  float operator()(const std::byte* p) const noexcept {
    const float v = std::bit_cast<float>(load_be<std::uint32_t>(p));
    return static_cast<float>(static_cast<double>(v) * bscale + bzero);
  }
};

// BITPIX -64 with BSCALE 1 and BZERO 0.
struct Float64 {
  static constexpr std::size_t kBytes = 8;
  float operator()(const std::byte* p) const noexcept {
    return static_cast<float>(std::bit_cast<double>(load_be<std::uint64_t>(p)));
  }
};

struct ScaledFloat64 {
  static constexpr std::size_t kBytes = 8;
  double bscale;
  double bzero;
  float operator()(const std::byte* p) const noexcept {
    const double v = std::bit_cast<double>(load_be<std::uint64_t>(p));
    return static_cast<float>(v * bscale + bzero);
  }
};

// BITPIX 8, 16 and 32: BZERO + BSCALE × stored, a stored BLANK as NaN. (The 16-bit storages
// that fold BZERO 32768 into the words, or keep BZERO 0 words as they are, give these values
// too: their sums are exact integers.)
template <typename Stored>
struct ScaledInteger {
  static constexpr std::size_t kBytes = sizeof(Stored);
  double bscale;
  double bzero;
  bool has_blank;
  std::int64_t blank;
  float operator()(const std::byte* p) const noexcept {
    using Word = std::make_unsigned_t<Stored>;
    const auto stored = static_cast<Stored>(load_be<Word>(p));
    const float v = static_cast<float>(static_cast<double>(stored) * bscale + bzero);
    return has_blank && static_cast<std::int64_t>(stored) == blank ? kBlankNan : v;
  }
};

// BITPIX 64: the double of the stored integer (unsigned with BZERO 2^63 and BSCALE 1, a
// stored BLANK as NaN), then narrowed.
struct Integer64 {
  static constexpr std::size_t kBytes = 8;
  double bscale;
  double bzero;
  bool has_blank;
  std::int64_t blank;
  bool is_unsigned;
  float operator()(const std::byte* p) const noexcept {
    const std::uint64_t word = load_be<std::uint64_t>(p);
    const auto stored = static_cast<std::int64_t>(word);
    double v;
    if (has_blank && blank == stored) {
      v = std::bit_cast<double>(0x7FF8000000000000ull);
    } else if (is_unsigned) {
      v = static_cast<double>(word ^ kUnsigned64Zero);
    } else {
      v = static_cast<double>(stored) * bscale + bzero;
    }
    return static_cast<float>(v);
  }
};

// The failure of the lowest file offset among the blocks, the one a front-to-back read meets
// first.
class FirstFailure {
 public:
  void record(std::uint64_t offset, FitsError error) {
    const std::lock_guard lock(mutex_);
    if (!failure_ || offset < failure_->first) failure_.emplace(offset, std::move(error));
  }
  [[nodiscard]] std::optional<FitsError> take() {
    if (!failure_) return std::nullopt;
    return std::move(failure_->second);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, FitsError>> failure_;
};

// Fills `into` from `offset`; a short read is Malformed "data runs past EOF".
bool read_block(const InputFile& file, std::uint64_t offset, std::span<std::byte> into,
                FirstFailure& failures) {
  const std::expected<std::size_t, FitsError> got = file.read_at(offset, into);
  if (!got) {
    failures.record(offset, got.error());
    return false;
  }
  if (*got < into.size()) {
    failures.record(offset + *got, FitsError::malformed("data runs past EOF"));
    return false;
  }
  return true;
}

// Where the reading tasks work: the data unit of a plane-after-plane image, and the
// interleaved destination.
struct Layout {
  const InputFile* file;
  std::uint64_t data_offset;
  std::size_t plane;  // pixels per plane
  std::size_t planes;
  float* out;
};

// The calling thread's staging buffer of kReadBytes, kept for its next block.
std::byte* staging() {
  thread_local const std::unique_ptr<std::byte[]> stage =
      std::make_unique_for_overwrite<std::byte[]>(kReadBytes);
  return stage.get();
}

// Pixels [p0, p1) of every plane, each plane read through a staging buffer and converted into
// its interleaved place.
template <std::size_t Planes, typename Convert>
void read_staged(const Layout& at, std::size_t p0, std::size_t p1, Convert convert,
                 FirstFailure& failures) {
  constexpr std::size_t kBytes = Convert::kBytes;
  constexpr std::size_t kStep = kReadBytes / kBytes;
  std::byte* const stage = staging();
  for (std::size_t q0 = p0; q0 < p1; q0 += kStep) {
    const std::size_t n = std::min(p1 - q0, kStep);
    for (std::size_t c = 0; c < Planes; ++c) {
      const std::uint64_t offset =
          at.data_offset + (static_cast<std::uint64_t>(c) * at.plane + q0) * kBytes;
      if (!read_block(*at.file, offset, {stage, n * kBytes}, failures)) return;
      float* dst = at.out + q0 * Planes + c;
      const std::byte* src = stage;
      for (std::size_t i = 0; i < n; ++i) dst[i * Planes] = convert(src + i * kBytes);
    }
  }
}

// Pixels [p0, p1) of a one-plane image of 4-byte samples, read straight into the destination
// and converted there.
template <typename Convert>
void read_in_place(const Layout& at, std::size_t p0, std::size_t p1, Convert convert,
                   FirstFailure& failures) {
  static_assert(Convert::kBytes == sizeof(float));
  constexpr std::size_t kStep = kReadBytes / sizeof(float);
  for (std::size_t q0 = p0; q0 < p1; q0 += kStep) {
    const std::size_t n = std::min(p1 - q0, kStep);
    auto* bytes = reinterpret_cast<std::byte*>(at.out + q0);
    if (!read_block(*at.file, at.data_offset + std::uint64_t{q0} * sizeof(float),
                    {bytes, n * sizeof(float)}, failures))
      return;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = convert(bytes + i * sizeof(float));
      std::memcpy(bytes + i * sizeof(float), &v, sizeof v);
    }
  }
}

template <typename Convert>
std::optional<FitsError> read_blocks(const Layout& at, Convert convert) {
  FirstFailure failures;
  const std::size_t tasks = (at.plane + kTaskPixels - 1) / kTaskPixels;
  quorb_base::pool::parallel_for(0, tasks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      const std::size_t p0 = t * kTaskPixels;
      const std::size_t p1 = std::min(at.plane, p0 + kTaskPixels);
      if (at.planes == 3) {
        read_staged<3>(at, p0, p1, convert, failures);
      } else if constexpr (Convert::kBytes == sizeof(float)) {
        read_in_place(at, p0, p1, convert, failures);
      } else {
        read_staged<1>(at, p0, p1, convert, failures);
      }
    }
  });
  return failures.take();
}

std::optional<FitsError> read_converted(const Layout& at, std::int64_t bitpix, const Scaling& s) {
  const bool has_blank = s.blank.has_value();
  const std::int64_t blank = s.blank.value_or(0);
  const bool identity = s.bscale == 1.0 && s.bzero == 0.0;
  switch (bitpix) {
    case 8:
      return read_blocks(at, ScaledInteger<std::uint8_t>{s.bscale, s.bzero, has_blank, blank});
    case 16:
      return read_blocks(at, ScaledInteger<std::int16_t>{s.bscale, s.bzero, has_blank, blank});
    case 32:
      return read_blocks(at, ScaledInteger<std::int32_t>{s.bscale, s.bzero, has_blank, blank});
    case 64: {
      const bool is_unsigned = s.bzero == 9223372036854775808.0 && s.bscale == 1.0;
      return read_blocks(at, Integer64{s.bscale, s.bzero, has_blank, blank, is_unsigned});
    }
    case -32:
      if (identity) return read_blocks(at, Float32{});
      return read_blocks(at, ScaledFloat32{s.bscale, s.bzero});
    default:
      if (identity) return read_blocks(at, Float64{});
      return read_blocks(at, ScaledFloat64{s.bscale, s.bzero});
  }
}

}  // namespace

std::expected<PhysicalRead, FitsError> read_physical_from(InputFile& file) {
  QUORB_ASSIGN_OR_RETURN(LocatedImage located, locate_image(file));
  QUORB_ASSIGN_OR_RETURN(const ImageSpec spec, ImageSpec::from_headers(located.header.cards));
  if (located.table_cards || spec.planes == 2 || !file.is_regular()) {
    QUORB_ASSIGN_OR_RETURN(FitsImage image, internal::read_located(file, std::move(located), spec));
    return PhysicalRead(std::move(image));
  }
  const std::size_t width = spec.bytes_per_sample();
  if (!quorb_base::limits::declared_bytes_within(spec.sample_count, width, 0, file.remaining())) {
    return std::unexpected(FitsError::malformed("data runs past EOF"));
  }
  PhysicalImage image;
  try {
    image.samples = quorb_base::LargeBuffer<float>(static_cast<std::size_t>(spec.sample_count),
                                                   quorb_base::Fill::kUninitialised);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FitsError::malformed("pixel buffer allocation failed"));
  }
  const Layout at{&file, file.position(), spec.width * spec.height, spec.planes,
                  image.samples.data()};
  const Scaling scaling = Scaling::from_cards(located.header.cards, spec.bitpix);
  if (std::optional<FitsError> failed = read_converted(at, spec.bitpix, scaling)) {
    return std::unexpected(std::move(*failed));
  }
  QUORB_TRY(file.seek(at.data_offset + spec.sample_count * width));
  image.cards = std::move(located.header.cards);
  image.width = spec.width;
  image.height = spec.height;
  image.planes = spec.planes;
  return PhysicalRead(std::move(image));
}

std::expected<PhysicalRead, FitsError> read_physical_path(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  return read_physical_from(file);
}

}  // namespace quorb_fits
