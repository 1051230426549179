// Conversion of stored samples to physical 32-bit floats: BZERO + BSCALE × stored, BLANK as NaN.
#include <algorithm>
#include <bit>
#include <limits>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/buffers.hpp"

namespace quorb_fits {
namespace {

const float kNan = std::bit_cast<float>(kBlankNanBits);

// A fresh output of n floats from f(i). Failure to allocate it is fatal, like any other
// allocation failure of the conversion.
template <typename F>
std::vector<float> generate(std::size_t n, F f) {
  std::vector<float> out;
  out.reserve(n);
  internal::advise_huge_pages(out.data(), n * sizeof(float));
  internal::append_generated(out, n, f);
  return out;
}

template <typename T>
std::vector<float> scale_integers(const std::vector<T>& in, const Scaling& s) {
  const bool has_blank = s.blank.has_value();
  const std::int64_t blank = s.blank.value_or(0);
  return generate(in.size(), [&](std::size_t i) {
    const float v = static_cast<float>(static_cast<double>(in[i]) * s.bscale + s.bzero);
    return has_blank && static_cast<std::int64_t>(in[i]) == blank ? kNan : v;
  });
}

// BITPIX 32 results take the place of their samples, the element being 4 bytes wide too: the
// output grows block by block while the pages of the samples already converted go back to the
// system, so the conversion holds one image's worth of memory (plus a block), like the float
// storage converted in place.
std::vector<float> i32_to_f32(std::vector<std::int32_t>& in, const Scaling& s) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;  // samples
  const bool has_blank = s.blank.has_value();
  const std::int64_t blank = s.blank.value_or(0);
  const std::size_t n = in.size();
  std::vector<float> out;
  out.reserve(n);
  internal::advise_huge_pages(out.data(), n * sizeof(float));
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t i1 = std::min(n, i0 + kBlock);
    const std::int32_t* src = in.data() + i0;
    internal::append_generated(out, i1 - i0, [&](std::size_t i) {
      const float v = static_cast<float>(static_cast<double>(src[i]) * s.bscale + s.bzero);
      return has_blank && static_cast<std::int64_t>(src[i]) == blank ? kNan : v;
    });
    internal::release_used_pages(in.data(), i0 * sizeof(std::int32_t), i1 * sizeof(std::int32_t));
  }
  return out;
}

std::vector<float> u16_to_f32(const std::vector<std::uint16_t>& in, const Scaling& s) {
  // The stored words are physical already; BLANK names the word BLANK + BZERO.
  std::int64_t word = -1;
  if (s.blank) {
    const auto offset = quorb_base::saturating_cast<std::int64_t>(s.bzero);
    std::int64_t sum;
    if (!__builtin_add_overflow(*s.blank, offset, &sum) && sum >= 0 && sum <= 65535) word = sum;
  }
  if (word < 0)
    return generate(in.size(), [&](std::size_t i) { return static_cast<float>(in[i]); });
  const auto w = static_cast<std::uint16_t>(word);
  return generate(in.size(),
                  [&](std::size_t i) { return in[i] == w ? kNan : static_cast<float>(in[i]); });
}

}  // namespace

std::vector<float> FitsImage::into_physical_f32() && {
  const std::int64_t bitpix = card_i64(cards, "BITPIX").value_or(0);
  const Scaling s = Scaling::from_cards(cards, bitpix);
  const bool identity = s.bscale == 1.0 && s.bzero == 0.0;
  std::vector<float> out;
  switch (storage_of(samples)) {
    case SampleStorage::kU8:
      out = scale_integers(std::get<std::vector<std::uint8_t>>(samples), s);
      break;
    case SampleStorage::kU16:
      out = u16_to_f32(std::get<std::vector<std::uint16_t>>(samples), s);
      break;
    case SampleStorage::kI32:
      out = i32_to_f32(std::get<std::vector<std::int32_t>>(samples), s);
      break;
    case SampleStorage::kF32: {
      out = std::move(std::get<std::vector<float>>(samples));
      // BITPIX 16 floats are physical already; unit scaling leaves raw floats bit for bit.
      if (bitpix != 16 && !identity) {
        for (float& v : out) v = static_cast<float>(static_cast<double>(v) * s.bscale + s.bzero);
      }
      break;
    }
    case SampleStorage::kF64: {
      const auto& in = std::get<std::vector<double>>(samples);
      if (bitpix == 64 || identity) {
        out = generate(in.size(), [&](std::size_t i) { return static_cast<float>(in[i]); });
      } else {
        out = generate(in.size(), [&](std::size_t i) {
          return static_cast<float>(in[i] * s.bscale + s.bzero);
        });
      }
      break;
    }
  }
  samples = FitsSamples{};
  cards.clear();
  cards.shrink_to_fit();
  return out;
}

}  // namespace quorb_fits
