// Processor levels and features of the hot kernels, detected once per process, and the table
// through which every kernel family picks its version.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace quorb_base {

/// Kernel levels, lowest first; every level of a kernel gives the same bits as the portable one.
enum class SimdLevel { kPortable, kSse41, kAvx2 };

/// What this processor runs, detected once per process. Fused multiply-add (with AVX) is a
/// feature rather than a level: a fused operation rounds once where a multiply then an add
/// round twice, so only variants that ask for fused operations use it, and they give their own
/// bits.
struct SimdSupport {
  std::vector<SimdLevel> levels;  ///< portable first, then ascending
  bool fma = false;
};

/// The one processor query; computed on first call and kept.
[[nodiscard]] const SimdSupport& simd_support();
[[nodiscard]] const char* simd_level_name(SimdLevel level) noexcept;
/// Levels this processor can run, portable first (for tests that compare every level).
[[nodiscard]] const std::vector<SimdLevel>& supported_simd_levels();
/// Best level this processor supports.
[[nodiscard]] SimdLevel best_simd_level() noexcept;
/// Whether this processor runs fused multiply-add with AVX.
[[nodiscard]] bool has_fma() noexcept;

/// One version of a kernel: the level it needs and its entry point.
template <typename Fn>
struct KernelVersion {
  SimdLevel level;
  Fn fn;
};

/// The versions of one kernel, portable first, then by strictly ascending level. A level without
/// its own version runs the next lower one.
template <typename Fn, std::size_t N>
class KernelTable {
 public:
  static_assert(N >= 1);

  /// Throws std::logic_error (a compile error for a constant table) unless the versions start
  /// at the portable one and ascend strictly.
  constexpr explicit KernelTable(const std::array<KernelVersion<Fn>, N>& versions)
      : versions_(versions) {
    if (versions_[0].level != SimdLevel::kPortable) {
      throw std::logic_error("a kernel table starts at its portable version");
    }
    for (std::size_t i = 1; i < N; ++i) {
      if (versions_[i].level <= versions_[i - 1].level) {
        throw std::logic_error("kernel table levels must ascend");
      }
    }
  }

  /// The version run at `level`: the highest one not above it.
  [[nodiscard]] constexpr Fn at(SimdLevel level) const noexcept {
    Fn fn = versions_[0].fn;
    for (const auto& v : versions_) {
      if (v.level <= level) fn = v.fn;
    }
    return fn;
  }
  /// The version for this processor's best level.
  [[nodiscard]] Fn best() const noexcept { return at(best_simd_level()); }
  /// The versions this processor runs, portable first: the all-levels tests run each of them
  /// against the portable one.
  [[nodiscard]] std::vector<KernelVersion<Fn>> supported() const {
    const std::vector<SimdLevel>& levels = supported_simd_levels();
    std::vector<KernelVersion<Fn>> out;
    for (const auto& v : versions_) {
      if (std::find(levels.begin(), levels.end(), v.level) != levels.end()) out.push_back(v);
    }
    return out;
  }
  [[nodiscard]] constexpr const std::array<KernelVersion<Fn>, N>& versions() const noexcept {
    return versions_;
  }

 private:
  std::array<KernelVersion<Fn>, N> versions_;
};

/// A kernel table from a braced list of (level, entry point), its size deduced:
/// `kernel_table<Fn>({{SimdLevel::kPortable, &f}, {SimdLevel::kAvx2, &g}})`.
template <typename Fn, std::size_t N>
[[nodiscard]] constexpr KernelTable<Fn, N> kernel_table(const KernelVersion<Fn> (&versions)[N]) {
  std::array<KernelVersion<Fn>, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = versions[i];
  return KernelTable<Fn, N>(a);
}

}  // namespace quorb_base
