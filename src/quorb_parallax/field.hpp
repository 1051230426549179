// The catalogued stars of the field with their distances: from the star-distance file, or online
// from Gaia DR3 by sub-cones and from Hipparcos, with an on-disk answer cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_parallax/error.hpp"
#include "quorb_parallax/events.hpp"
#include "quorb_parallax/field_stars.hpp"
#include "quorb_parallax/scene_options.hpp"
#include "quorb_sources/downloader.hpp"

namespace quorb_parallax::field {

/// A cone on the sky, degrees.
struct Cone {
  double ra = 0.0;
  double dec = 0.0;
  double radius = 0.0;
};

/// The sky-survey services the online step uses. The two queries may be called from several
/// threads at once; a failure is the service's display text.
class FieldQueries {
 public:
  virtual ~FieldQueries() = default;
  /// CSV of the Gaia DR3 stars of the cone with G at most `g_limit`.
  [[nodiscard]] virtual std::expected<std::string, std::string> gaia_cone_csv(const Cone& cone,
                                                                              float g_limit) = 0;
  /// CSV of the Hipparcos stars of the cone (catalogue epoch 1991.25).
  [[nodiscard]] virtual std::expected<std::string, std::string> hipparcos_cone_csv(
      const Cone& cone) = 0;
  [[nodiscard]] virtual std::expected<std::vector<GaiaDistance>, std::string> parse_gaia(
      std::string_view csv) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<HipparcosStar>, std::string> parse_hipparcos(
      std::string_view csv) const = 0;
  /// One CSV of the first header and every data row, near-duplicate positions dropped.
  [[nodiscard]] virtual std::string merge(const std::vector<std::string>& csvs) const = 0;
};

/// Builds a query client, or fails with the client's display text.
using QueryFactory = std::function<std::expected<std::shared_ptr<FieldQueries>, std::string>()>;

/// The sky-survey client of `settings` (Gaia DR3 distance cones, the VizieR Hipparcos cone, its
/// CSV parsers and answer merging) behind the field step's interface.
[[nodiscard]] QueryFactory online_queries(quorb_sources::SourceSettings settings = {});

/// The Gaia and Hipparcos stars of the field.
struct FieldStars {
  std::vector<GaiaDistance> gaia;
  std::vector<HipparcosStar> hipparcos;
};

/// At most this many sub-cones are queried for one field; larger fields get larger cells.
inline constexpr std::size_t kMaxSubCones = 400;
/// At most this many sub-cone queries run at once.
inline constexpr std::size_t kParallelQueries = 4;
/// The faintest G the online queries ask for (Gaia DR3 reaches about G 21).
inline constexpr float kGaiaFaintest = 21.0F;
/// The brightest G limit the online queries ask for.
inline constexpr float kGaiaBrightest = 2.0F;

/// The field cone: the sky position of the image centre and 1.02 times the largest haversine
/// distance to the four corners.
[[nodiscard]] Cone field(const quorb::wcs::Wcs& wcs, std::uint64_t width, std::uint64_t height);
/// Sub-cones of about 1.6 degrees tiling the image, row by row (at most kMaxSubCones).
[[nodiscard]] std::vector<Cone> sub_cones(const quorb::wcs::Wcs& wcs, std::uint64_t width,
                                          std::uint64_t height);
/// The per-user cache directory of online answers ("quorb/gaia-fields" in the user's cache
/// directory); none when the user has no cache directory (answers are then not cached).
[[nodiscard]] std::optional<std::filesystem::path> default_gaia_cache();

/// Cache file names.
[[nodiscard]] std::string gaia_field_name(const Cone& field, float g_limit);
[[nodiscard]] std::string gaia_cone_name(const Cone& cone, float g_limit);
[[nodiscard]] std::string hipparcos_name(const Cone& field);

/// Writes a cache file whole (unique temporary file, sync, rename) with a completeness trailer;
/// failures are ignored.
void write_cache(const std::filesystem::path& path, std::string_view text);
/// A cache file's text when it is complete (trailer present and matching) and no longer than the
/// query client's answer cap; none otherwise.
[[nodiscard]] std::optional<std::string> read_cache(const std::filesystem::path& path);

/// Moves a Hipparcos position from epoch 1991.25 to 2016.0 when both proper motions are known.
void move_to_gaia_epoch(HipparcosStar& star) noexcept;

/// The catalogued stars of the image's field, with notes and warnings sent to `reporter`.
/// `queries` builds the online client when the file is missing or too shallow.
[[nodiscard]] std::expected<FieldStars, Error> catalogue_stars(
    const pipeline::SceneOptions& options, const quorb::wcs::Wcs& wcs, std::uint64_t width,
    std::uint64_t height, const pipeline::Reporter& reporter, const QueryFactory& queries);

}  // namespace quorb_parallax::field
