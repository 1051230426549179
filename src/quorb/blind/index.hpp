// The memory-mapped blind pattern index ("QUORBBI1") and the quad conventions shared by the
// index builder and the blind search: canonical order, shape descriptor and lookup keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/error.hpp"
#include "quorb_base/mapped_file.hpp"

namespace quorb::blind {

using Point = std::pair<double, double>;

/// One catalogued quad: standard coordinates (xi, eta) in degrees on the tangent plane at
/// (ra, dec), in canonical order, and its size (largest pair distance, degrees).
struct QuadPattern {
  std::array<std::pair<float, float>, 4> points{};
  float ra = 0.0f;
  float dec = 0.0f;
  float size = 0.0f;
};

/// Four points in canonical order and the largest distance between two of them.
struct CanonicalQuad {
  std::array<Point, 4> points{};
  double size = 0.0;
};

/// Candidate positions [start, end) of one key.
struct CandidateRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const CandidateRange&, const CandidateRange&) = default;
};

/// Byte offsets of the four sections and the total file length.
struct IndexLayout {
  std::uint64_t keys = 0;
  std::uint64_t offsets = 0;
  std::uint64_t candidates = 0;
  std::uint64_t patterns = 0;
  std::uint64_t total = 0;

  friend bool operator==(const IndexLayout&, const IndexLayout&) = default;
};

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kPatternSize = 44;

/// The section layout of an index with these counts; none when a step overflows.
[[nodiscard]] std::optional<IndexLayout> index_layout(std::uint64_t n_keys,
                                                      std::uint64_t n_candidates,
                                                      std::uint64_t n_patterns) noexcept;

/// The Catalog error "invalid blind index {path}: {message}".
[[nodiscard]] Error invalid_index(const std::filesystem::path& path, std::string_view message);

/// An opened, immutable pattern index; safe to query from any number of threads.
class BlindIndex {
 public:
  /// Maps `path` and checks its header and length; the sections are not read.
  [[nodiscard]] static std::expected<BlindIndex, Error> open(const std::filesystem::path& path);

  [[nodiscard]] std::uint64_t pattern_count() const noexcept { return n_patterns_; }
  [[nodiscard]] std::uint64_t key_count() const noexcept { return n_keys_; }
  [[nodiscard]] std::uint64_t candidate_count() const noexcept { return n_candidates_; }

  /// The candidate range of `key`; empty when the key is absent.
  [[nodiscard]] std::expected<CandidateRange, Error> lookup(std::uint64_t key) const;
  /// The pattern index stored at candidate `position`, checked against both sections.
  [[nodiscard]] std::expected<std::uint32_t, Error> checked_candidate_at(
      std::uint64_t position) const;
  /// Decodes pattern `index`; the caller guarantees index < pattern_count().
  [[nodiscard]] QuadPattern pattern_at(std::uint32_t index) const noexcept;

 private:
  BlindIndex(std::shared_ptr<const quorb_base::MappedFile> map, IndexLayout layout,
             std::uint64_t n_keys, std::uint64_t n_candidates, std::uint64_t n_patterns)
      : map_(std::move(map)),
        layout_(layout),
        n_keys_(n_keys),
        n_candidates_(n_candidates),
        n_patterns_(n_patterns) {}

  [[nodiscard]] const std::uint8_t* bytes() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(map_->bytes().data());
  }

  std::shared_ptr<const quorb_base::MappedFile> map_;
  IndexLayout layout_;
  std::uint64_t n_keys_ = 0;
  std::uint64_t n_candidates_ = 0;
  std::uint64_t n_patterns_ = 0;
};

/// The points ordered by ascending sum of their distances to the other three (stable); none
/// when the size is not greater than zero.
[[nodiscard]] std::optional<CanonicalQuad> canonical_quad(const std::array<Point, 4>& points);

/// The five smaller pair distances over the largest (at least 1e-12), ascending.
[[nodiscard]] std::array<double, 5> descriptor(const std::array<Point, 4>& points);

/// Number of quantisation bins per descriptor ratio.
inline constexpr double kDescriptorBins = 128.0;

/// The lookup keys of a descriptor (1 to 32), the all-primary key first.
[[nodiscard]] std::vector<std::uint64_t> descriptor_keys(const std::array<double, 5>& ratios);

}  // namespace quorb::blind
