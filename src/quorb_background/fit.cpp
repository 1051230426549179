// The fitted background: self-check, row evaluation, rendering and correction.
#include "quorb_background/fit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "quorb_background/config.hpp"
#include "quorb_background/internal/rows.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_background {

namespace {

// Every check below reports through this, so each text gets the "invalid fitted background: "
// prefix.
std::unexpected<Error> fit_error(std::string text) {
  return std::unexpected(Error::invalid_fit(std::move(text)));
}

// An empty vector counts as all finite. The size checks made before it decide whether empty lists
// are allowed.
bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Checks run in order: degree, one coefficient list per channel, each list's length, then
// finiteness. The first failure is returned.
std::expected<void, Error> validate_polynomial_surface(const PolynomialSurface& p,
                                                       std::size_t channels) {
  if (p.degree > 4) return fit_error("polynomial degree must be between 0 and 4");
  if (p.coefficients.size() != channels)
    return fit_error("polynomial has " + std::to_string(p.coefficients.size()) +
                     " channel coefficient sets; expected " + std::to_string(channels));
  const std::size_t terms = polynomial_terms(p.degree);
  for (std::size_t c = 0; c < channels; ++c) {
    if (p.coefficients[c].size() != terms)
      return fit_error("polynomial channel " + std::to_string(c) + " has " +
                       std::to_string(p.coefficients[c].size()) + " coefficients; expected " +
                       std::to_string(terms));
  }
  for (const auto& list : p.coefficients)
    if (!all_finite(list)) return fit_error("polynomial coefficients must all be finite");
  return {};
}

std::expected<void, Error> validate_radial_surface(const RadialBasisSurface& r,
                                                   std::size_t channels) {
  if (!internal::finite_non_negative(r.smoothing))
    return fit_error("radial-basis smoothing must be finite and non-negative");
  const bool centers_finite = std::all_of(r.centers.begin(), r.centers.end(), [](Center c) {
    return std::isfinite(c.u) && std::isfinite(c.v);
  });
  // A center with a NaN or infinite coordinate fails the same check as having fewer than four
  // centers.
  if (r.centers.size() < 4 || !centers_finite)
    return fit_error("radial-basis model needs at least four finite centers");
  if (r.weights.size() != channels)
    return fit_error("radial-basis model has " + std::to_string(r.weights.size()) +
                     " channel coefficient sets; expected " + std::to_string(channels));
  // Each channel has one weight per center plus three more; for example, 10 centers need 13
  // weights.
  const std::size_t expected = r.centers.size() + 3;
  for (std::size_t c = 0; c < channels; ++c) {
    if (r.weights[c].size() != expected)
      return fit_error("radial-basis channel " + std::to_string(c) + " has " +
                       std::to_string(r.weights[c].size()) + " coefficients; expected " +
                       std::to_string(expected));
  }
  for (const auto& list : r.weights)
    if (!all_finite(list)) return fit_error("radial-basis coefficients must all be finite");
  return {};
}

// Rows per piece of pool work: enough that a piece's row buffer is reused many times.
std::size_t row_grain(std::size_t height) {
  // Height divided by 64, kept within 1..16. Heights below 128 give 1, height 512 gives 8, and
  // height 4096 or more gives 16.
  return std::max<std::size_t>(1, std::min<std::size_t>(16, height / 64));
}

// The first unsafe background value of a row for division, as x·channels + c: not finite, at
// most 1e-9·|G| + 1e-12 in size, or of the other sign than the reference G.
std::optional<std::size_t> first_unsafe_in_row(std::span<const double> row, std::size_t w,
                                               std::size_t ch,
                                               const std::vector<double>& reference) {
  // The threshold fma(|g|, 1e-9, 1e-12) is always positive, so f = 0 is always unsafe. With ch =
  // 3, x = 3, c = 1 the result is 10.
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t c = 0; c < ch; ++c) {
      const double f = row[c * w + x];
      const double g = reference[c];
      if (!std::isfinite(f) || std::fma(std::fabs(g), 1e-9, 1e-12) >= std::fabs(f) ||
          std::signbit(f) != std::signbit(g))
        return x * ch + c;
    }
  }
  return std::nullopt;
}

}  // namespace

// The dimensions, the overflow of width·height·channels and the reference are checked before the
// surface. This means later size arithmetic and reference indexing rely on these checks passing.
std::expected<void, Error> BackgroundFit::validate() const {
  if (width == 0 || height == 0 || channels == 0)
    return fit_error("dimensions and channel count must be non-zero");
  std::size_t product = 0;
  if (__builtin_mul_overflow(width, height, &product) ||
      __builtin_mul_overflow(product, channels, &product))
    return fit_error("image dimensions overflow");
  if (reference.size() != channels)
    return fit_error("reference has " + std::to_string(reference.size()) + " channels; expected " +
                     std::to_string(channels));
  if (!all_finite(reference)) return fit_error("reference levels must all be finite");
  if (const auto* p = std::get_if<PolynomialSurface>(&model))
    return validate_polynomial_surface(*p, channels);
  // Any model that is not a polynomial is checked as a radial-basis surface.
  return validate_radial_surface(std::get<RadialBasisSurface>(model), channels);
}

// Keeps pointers into fit.model, so the fit must outlive the evaluator and stay unchanged. Column
// coordinates are computed once here, not per row.
RowEvaluator::RowEvaluator(const BackgroundFit& fit)
    : model_(&fit.model), width_(fit.width), height_(fit.height), channels_(fit.channels) {
  xs_.resize(width_);
  for (std::size_t i = 0; i < width_; ++i) xs_[i] = normalized(i, width_);
  if (const auto* p = std::get_if<PolynomialSurface>(model_)) {
    // The power table is laid out by power and then column. For example, degree 2 and width 100
    // give 300 entries, with x^m at m·100 + i.
    x_powers_.resize((static_cast<std::size_t>(p->degree) + 1) * width_);
    for (unsigned m = 0; m <= p->degree; ++m)
      for (std::size_t i = 0; i < width_; ++i) x_powers_[m * width_ + i] = int_power(xs_[i], m);
  } else {
    for (const auto& w : std::get<RadialBasisSurface>(*model_).weights)
      weight_rows_.push_back(w.data());
  }
}

// Meant to be called once per worker. The scratch row is only allocated for radial bases.
RowBuffer RowEvaluator::buffer() const {
  RowBuffer b;
  b.values.assign(width_ * channels_, 0.0);
  if (std::holds_alternative<RadialBasisSurface>(*model_)) b.scratch.assign(width_, 0.0);
  return b;
}

std::span<const double> RowEvaluator::row(std::size_t y, RowBuffer& buffer) const {
  // Maps y onto [-1, 1]: y = 0 gives −1 and y = height−1 gives +1. With height 5, y = 2 gives 0; a
  // single row gives 0.
  const double v =
      height_ < 2 ? 0.0 : (2.0 * static_cast<double>(y)) / static_cast<double>(height_ - 1) - 1.0;
  // A buffer sized for fewer channels gets only that many planes filled. Capping channels by both
  // this and the model's list count keeps writes inside values.
  const std::size_t planes = width_ == 0 ? 0 : buffer.values.size() / width_;
  if (const auto* p = std::get_if<PolynomialSurface>(model_)) {
    const std::size_t channels = std::min(p->coefficients.size(), planes);
    const internal::PolynomialRowFn kernel = internal::polynomial_row();
    for (std::size_t c = 0; c < channels; ++c)
      kernel(buffer.values.data() + c * width_, width_, p->coefficients[c].data(), p->degree,
             x_powers_.data(), v);
  } else {
    const auto& r = std::get<RadialBasisSurface>(*model_);
    const std::size_t channels = std::min(r.weights.size(), planes);
    internal::radial_basis_row()(buffer.values.data(), width_, channels, buffer.scratch.data(),
                                 xs_.data(), v, r.centers.data(), r.centers.size(),
                                 weight_rows_.data());
  }
  // The span views the buffer's own storage, so the next row() call with the same buffer
  // overwrites it.
  return buffer.values;
}

// Does no checks. The size product below cannot overflow only because validate() has already
// passed.
quorb_base::LargeBuffer<float> render_model_into_validated(const BackgroundFit& fit) {
  const std::size_t w = fit.width;
  const std::size_t ch = fit.channels;
  quorb_base::LargeBuffer<float> out(w * fit.height * ch, quorb_base::Fill::kZero);
  const RowEvaluator evaluator(fit);
  float* data = out.data();
  quorb_base::pool::parallel_for(0, fit.height, row_grain(fit.height),
                                 [&](std::size_t lo, std::size_t hi) {
                                   // Each pool piece owns its buffer and writes only its own rows
                                   // of out, so the evaluator is the only shared state.
                                   RowBuffer buffer = evaluator.buffer();
                                   for (std::size_t y = lo; y < hi; ++y) {
                                     const std::span<const double> row = evaluator.row(y, buffer);
                                     float* dst = data + y * w * ch;
                                     for (std::size_t x = 0; x < w; ++x)
                                       for (std::size_t c = 0; c < ch; ++c)
                                         dst[x * ch + c] = static_cast<float>(row[c * w + x]);
                                   }
                                 });
  return out;
}

std::expected<quorb_base::LargeBuffer<float>, Error> BackgroundFit::render() const {
  QUORB_TRY(validate());
  return render_model_into_validated(*this);
}

std::expected<quorb_base::LargeBuffer<float>, Error> BackgroundFit::correct_with_strength(
    std::span<const float> image, bool divide, double strength) const {
  QUORB_TRY(validate());
  const std::size_t w = width;
  const std::size_t ch = channels;
  const std::size_t expected = w * height * ch;
  if (image.size() != expected)
    return std::unexpected(Error::invalid_image("pixel buffer has " + std::to_string(image.size()) +
                                                " samples; expected " + std::to_string(expected)));
  // A NaN strength fails isfinite, so it is reported as invalid too.
  if (!std::isfinite(strength) || strength < 0.0 || strength > 1.0)
    return std::unexpected(Error::invalid_strength(strength));
  quorb_base::LargeBuffer<float> out(expected, quorb_base::Fill::kUninitialised);
  std::copy(image.begin(), image.end(), out.data());
  // The copy is returned before the reference check, so strength 0 succeeds even with an unusable
  // reference.
  if (strength == 0.0) return out;

  if (divide) {
    for (std::size_t c = 0; c < ch; ++c) {
      const double g = std::fabs(reference[c]);
      // The first channel whose |G| is non-finite or at most 1e-12 is reported.
      if (!std::isfinite(g) || g <= 1e-12) return std::unexpected(Error::reference_unusable(c));
    }
  }
  const RowEvaluator evaluator(*this);
  // One pass: in division mode each row is checked before it is corrected, and any unsafe pixel
  // discards the whole (private) copy. The first unsafe pixel in row-major order is reported,
  // whatever the scheduling: rows past one already found unsafe are skipped.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first_unsafe{kNone};
  float* data = out.data();
  quorb_base::pool::parallel_for(0, height, row_grain(height), [&](std::size_t lo, std::size_t hi) {
    RowBuffer buffer = evaluator.buffer();
    for (std::size_t y = lo; y < hi; ++y) {
      // This row's first index is at or past a known unsafe index, so it cannot hold an earlier
      // one. The rest of the piece is dropped.
      if (divide && y * w * ch >= first_unsafe.load(std::memory_order_relaxed)) return;
      const std::span<const double> row = evaluator.row(y, buffer);
      if (divide) {
        if (const std::optional<std::size_t> at = first_unsafe_in_row(row, w, ch, reference)) {
          // Turns the in-row index into an image-wide interleaved one. For example, with w = 4, ch
          // = 3, y = 2 and at = 10 (x = 3, c = 1): (2·4 + 3)·3 + 1 = 34.
          const std::size_t index = (y * w + at.value() / ch) * ch + at.value() % ch;
          std::size_t cur = first_unsafe.load(std::memory_order_relaxed);
          // Lowers first_unsafe only toward a smaller index. A failed exchange reloads cur, and
          // the loop stops once cur ≤ index.
          while (index < cur && !first_unsafe.compare_exchange_weak(cur, index)) {
          }
          // Leaves the rest of the piece, because the copy will be discarded anyway.
          return;
        }
      }
      float* dst = data + y * w * ch;
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < ch; ++c) {
          float& e = dst[x * ch + c];
          if (!std::isfinite(e)) continue;
          const double f = row[c * w + x];
          const double g = reference[c];
          if (divide) {
            // At strength 1 this gives e·g/f. For example, e = 200, f = 100, g = 50 gives 100; at
            // strength 0.5, fma(0.5, −0.5, 1) = 0.75 gives 150.
            e = static_cast<float>(std::fma(strength, g / f - 1.0, 1.0) * static_cast<double>(e));
          } else {
            // For example, e = 120, f = 30, g = 10 at strength 1 gives 100; at strength 0.5 it
            // gives 110.
            e = static_cast<float>(static_cast<double>(e) - (f - g) * strength);
          }
        }
      }
    }
  });
  // Read after every piece has finished. Decoding reverses the interleaved index: 34 with w = 4,
  // ch = 3 gives 34/3 = 11, so x = 3, y = 2, c = 1.
  const std::size_t at = first_unsafe.load();
  if (at != kNone)
    return std::unexpected(Error::division_unsafe((at / ch) % w, at / ch / w, at % ch));
  return out;
}

}  // namespace quorb_background
