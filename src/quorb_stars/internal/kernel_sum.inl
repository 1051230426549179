// Body of the k x k row sum, compiled once per processor level: each including file gets its
// own private copy (anonymous namespace) built with that file's instruction-set flags. Adjacent
// output columns sit in vector lanes; each lane sees the scalar loop's operations in its order.
#include <cstddef>
#include <cstring>

#include "quorb_stars/internal/kernel_sum.hpp"

namespace quorb_stars::internal {
namespace {

using Lanes = double __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
#if defined(__AVX2__)
// Eight independent accumulators (32 columns) hide the latency of the dependent adds.
constexpr std::size_t kGroups = 8;
#else
// Sixteen columns fill the eight SSE2 register pairs without spilling.
constexpr std::size_t kGroups = 4;
#endif

void kernel_sum_body(const double* const* rows, std::size_t k, const double* w, std::size_t count,
                     double* out) {
  constexpr std::size_t kBlock = kGroups * kLanes;
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    Lanes acc[kGroups] = {};
    for (std::size_t a = 0; a < k; ++a) {
      const double* row = rows[a] + i;
      const double* wr = w + a * k;
      for (std::size_t b = 0; b < k; ++b) {
        const Lanes wv = {wr[b], wr[b], wr[b], wr[b]};
        for (std::size_t g = 0; g < kGroups; ++g) {
          Lanes x;
          std::memcpy(&x, row + b + g * kLanes, sizeof x);
          acc[g] += wv * x;
        }
      }
    }
    std::memcpy(out + i, acc, sizeof acc);
  }
  for (; i < count; ++i) {
    double sum = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) sum += w[a * k + b] * rows[a][i + b];
    }
    out[i] = sum;
  }
}

}  // namespace
}  // namespace quorb_stars::internal
