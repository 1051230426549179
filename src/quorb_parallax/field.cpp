// The field step: star-distance file, online Gaia sub-cones with their cache, and Hipparcos.
#include "quorb_parallax/field.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "quorb/catalog/star_distances.hpp"
#include "quorb/data_paths.hpp"
#include "quorb_base/angles.hpp"
#include "quorb_base/atomic_file.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"

namespace quorb_parallax::field {
namespace {

namespace fs = std::filesystem;
using pipeline::note;
using pipeline::warn;

using quorb_base::kDegToRad;
// Marks the last line of every cache file written here, followed by the byte length of the content
// before it and a newline; read_cache rejects files without a matching one.
constexpr std::string_view kTrailer = "#quorb-cache-complete ";

// Great-circle separation by the haversine formula, taking and returning degrees.
double haversine_deg(double ra0, double dec0, double ra1, double dec1) {
  const double d0 = dec0 * kDegToRad;
  const double d1 = dec1 * kDegToRad;
  const double s_dec = std::sin((d1 - d0) / 2.0);
  const double s_ra = std::sin((ra1 - ra0) * kDegToRad / 2.0);
  return 2.0 * std::asin(std::sqrt(s_dec * s_dec + std::cos(d1) * std::cos(d0) * s_ra * s_ra)) /
         kDegToRad;
}

// The cone around the sky position of (cx, cy) reaching 1.02 times the farthest corner.
Cone cone_of_box(const quorb::wcs::Wcs& wcs, double cx, double cy, double x0, double y0, double x1,
                 double y1) {
  // The centre is the sky position of the given pixel, not the mean of the corners; the radius is
  // the farthest corner's distance plus 2%.
  const auto [ra, dec] = wcs.pixel_to_world(cx, cy);
  double largest = 0.0;
  const double corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
  for (const auto& c : corners) {
    const auto [ra1, dec1] = wcs.pixel_to_world(c[0], c[1]);
    const double d = haversine_deg(ra, dec, ra1, dec1);
    if (d > largest) largest = d;
  }
  return {ra, dec, 1.02 * largest};
}

// Rounded to four decimals, so cones that differ only beyond that share a cache file name.
std::string position_part(const Cone& c) {
  return quorb_base::format_fixed(c.ra, 4) + quorb_base::format_fixed(c.dec, 4, true) + "-r" +
         quorb_base::format_fixed(c.radius, 4);
}

float online_limit(float g_limit) {
  return std::clamp(g_limit, kGaiaBrightest, kGaiaFaintest);
}

// An explicit cache folder wins; with none given the user's default is used, and nullopt turns
// caching off.
std::optional<fs::path> cache_dir(const pipeline::SceneOptions& options) {
  if (options.gaia_cache) return *options.gaia_cache;
  return default_gaia_cache();
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  // Failure is ignored: a missing folder only makes the later cache writes fail, and those are
  // ignored too.
  fs::create_directories(dir, ec);
}

GaiaDistance gaia_from_file(const quorb::catalog::star_distances::DistanceStar& s) {
  GaiaDistance g;
  g.ra = s.ra;
  g.dec = s.dec;
  g.phot_g_mean_mag = s.magnitude;
  g.r_med_geo = s.distance;
  return g;
}

HipparcosStar hipparcos_from_file(const quorb::catalog::star_distances::DistanceStar& s) {
  HipparcosStar h;
  h.ra = s.ra;
  h.dec = s.dec;
  // Parallax as 1000 / distance, e.g. a distance of 250 gives 4; with no distance the parallax
  // keeps its default.
  if (s.distance) h.parallax = 1000.0 / *s.distance;
  h.parallax_error = 0.0;
  h.hp_mag = s.magnitude;
  return h;
}

// Up to kParallelQueries worker threads fetch the cones; their outcomes are handled here, one at
// a time, in the order they arrive.
std::expected<std::vector<std::string>, Error> fetch_cones(
    const std::vector<Cone>& cones, const std::shared_ptr<FieldQueries>& client, float g_limit,
    const std::optional<fs::path>& dir, const pipeline::Reporter& reporter) {
  // Carries the cone index so an outcome arriving out of order is cached under its own cone's
  // name.
  struct Outcome {
    std::size_t cone;
    std::expected<std::string, std::string> csv;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Outcome> outcomes;
  // The next unclaimed cone index; read and advanced only under the mutex.
  std::size_t next = 0;

  const auto work = [&](std::stop_token token) {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mutex);
        // A worker exits once every cone is claimed or a stop is requested; a stop seen here
        // claims no further cone.
        if (token.stop_requested() || next == cones.size()) return;
        i = next++;
      }
      Outcome outcome{i, std::unexpected(std::string())};
      try {
        outcome.csv = client->gaia_cone_csv(cones[i], g_limit, token);
      } catch (const std::exception& e) {
        outcome.csv = std::unexpected(std::string("query task failed: ") + e.what());
      }
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
      // One notify per pushed outcome wakes the waiting consumer below.
      ready.notify_one();
    }
  };

  std::vector<std::string> fetched;
  // No cones means no threads at all; the wait loop below would not run anyway.
  if (cones.empty()) return fetched;
  // Leaving early requests every worker to stop: queries in flight are abandoned.
  std::vector<std::jthread> workers;
  try {
    // At most one worker per cone: with 3 cones and a larger kParallelQueries, only 3 threads
    // start.
    for (std::size_t k = 0; k < std::min(kParallelQueries, cones.size()); ++k) {
      workers.emplace_back(work);
    }
  } catch (const std::system_error& e) {
    // Fewer workers still fetch every cone; none at all cannot.
    if (workers.empty()) {
      return std::unexpected(
          Error::gaia_archive(std::string("could not start the network runtime: ") + e.what()));
    }
  }
  // Ends after exactly cones.size() successes; fetched follows arrival order, not the order of
  // cones.
  while (fetched.size() < cones.size()) {
    Outcome outcome{0, std::string()};
    {
      std::unique_lock lock(mutex);
      // The wait releases the lock while the queue is empty; the predicate guards against spurious
      // wakeups.
      ready.wait(lock, [&] { return !outcomes.empty(); });
      outcome = std::move(outcomes.front());
      outcomes.pop_front();
    }
    if (!outcome.csv) {
      // The first failure stops every worker; returning then destroys the jthreads, which join
      // them.
      for (std::jthread& w : workers) w.request_stop();
      return std::unexpected(Error::gaia_archive(outcome.csv.error()));
    }
    // Each success is cached at once, so cones fetched before a later failure need not be fetched
    // again.
    if (dir) write_cache(*dir / gaia_cone_name(cones[outcome.cone], g_limit), *outcome.csv);
    fetched.push_back(std::move(*outcome.csv));
    note(reporter, "  " + std::to_string(fetched.size()) + " cone(s) fetched");
  }
  return fetched;
}

// A missing file, a bad trailer or an unparsable text all count as no cache.
std::optional<std::vector<GaiaDistance>> cached_gaia(const fs::path& path) {
  const std::optional<std::string> text = read_cache(path);
  if (!text) return std::nullopt;
  auto parsed = quorb_sources::parse_gaia_distances(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<std::vector<GaiaDistance>, Error> gaia_field(
    const pipeline::SceneOptions& options, const quorb::wcs::Wcs& wcs, std::uint64_t width,
    std::uint64_t height, const pipeline::Reporter& reporter, const QueryFactory& queries) {
  const float g_limit = online_limit(options.gaia_max_mag);
  // A clamped limit is noted, and the clamped value, not the requested one, names the cache files.
  if (g_limit != options.gaia_max_mag) {
    note(reporter, "the faintest Gaia magnitude G " +
                       quorb_base::format_float(options.gaia_max_mag) +
                       " is outside the online query's range of G " +
                       quorb_base::format_float(kGaiaBrightest) + " to " +
                       quorb_base::format_float(kGaiaFaintest) + "; fetching to G " +
                       quorb_base::format_float(g_limit));
  }
  const Cone whole = field(wcs, width, height);
  const std::optional<fs::path> dir = cache_dir(options);
  if (dir) {
    const fs::path whole_path = *dir / gaia_field_name(whole, g_limit);
    // A whole-field cache hit returns before the sub-cones are computed and before any client is
    // created.
    if (auto stars = cached_gaia(whole_path)) {
      note(reporter, std::to_string(stars->size()) + " Gaia stars from " + whole_path.string());
      return std::move(*stars);
    }
  }

  const std::vector<Cone> cones = sub_cones(wcs, width, height);
  note(reporter, "fetching Gaia DR3 distances within " + quorb_base::format_fixed(whole.radius, 2) +
                     " deg of (" + quorb_base::format_fixed(whole.ra, 4) + ", " +
                     quorb_base::format_fixed(whole.dec, 4, true) + ") in " +
                     std::to_string(cones.size()) + " cone(s)");
  // The client is made only after the whole-field cache missed.
  QUORB_ASSIGN_OR_RETURN_MAPPED(const std::shared_ptr<FieldQueries> client, queries(),
                                Error::gaia_archive);
  if (dir) make_dirs(*dir);
  std::vector<std::string> answers;
  std::vector<Cone> to_fetch;
  for (const Cone& cone : cones) {
    std::optional<std::string> text;
    if (dir) text = read_cache(*dir / gaia_cone_name(cone, g_limit));
    // A cached cone is used only if it parses; a corrupt one is fetched again and overwritten.
    if (text && quorb_sources::parse_gaia_distances(*text)) {
      answers.push_back(std::move(*text));
    } else {
      to_fetch.push_back(cone);
    }
  }
  QUORB_ASSIGN_OR_RETURN(auto fetched, fetch_cones(to_fetch, client, g_limit, dir, reporter));
  for (std::string& text : fetched) answers.push_back(std::move(text));
  // Cached answers come first, then the fetched ones in arrival order.
  const std::string merged =
      quorb_sources::merge_csv(std::vector<std::string_view>(answers.begin(), answers.end()));
  QUORB_ASSIGN_OR_RETURN_MAPPED(auto parsed, quorb_sources::parse_gaia_distances(merged),
                                [](const auto& e) { return Error::gaia_archive(e.message()); });
  // The merged text is cached under the whole field's name, so the next run with the same field
  // and limit stops at the lookup above.
  if (dir) {
    make_dirs(*dir);
    write_cache(*dir / gaia_field_name(whole, g_limit), merged);
  }
  note(reporter, std::to_string(parsed.size()) + " Gaia stars");
  return parsed;
}

std::vector<HipparcosStar> hipparcos_field(const pipeline::SceneOptions& options,
                                           const quorb::wcs::Wcs& wcs, std::uint64_t width,
                                           std::uint64_t height, const pipeline::Reporter& reporter,
                                           const QueryFactory& queries) {
  const Cone whole = field(wcs, width, height);
  const std::optional<fs::path> dir = cache_dir(options);
  std::optional<std::vector<HipparcosStar>> stars;
  if (dir) {
    if (auto text = read_cache(*dir / hipparcos_name(whole))) {
      // A cached file that fails to parse is treated as absent.
      if (auto parsed = quorb_sources::parse_hipparcos(*text)) stars = std::move(*parsed);
    }
  }
  if (!stars) {
    // Hipparcos failures only warn and give no stars; unlike the Gaia step, they never fail the
    // scene.
    const auto fail = [&](const std::string& text) {
      warn(reporter, "no Hipparcos distances for the brightest stars: " + text);
      return std::vector<HipparcosStar>();
    };
    auto client = queries();
    if (!client) return fail(client.error());
    std::expected<std::string, std::string> csv = std::unexpected(std::string());
    try {
      csv = (*client)->hipparcos_cone_csv(whole);
    } catch (const std::exception& e) {
      return fail(std::string("query task failed: ") + e.what());
    }
    if (!csv) return fail(csv.error());
    auto parsed = quorb_sources::parse_hipparcos(*csv);
    if (!parsed) return fail(parsed.error().message());
    stars = std::move(*parsed);
    // The raw answer is cached only after it parsed.
    if (dir) {
      make_dirs(*dir);
      write_cache(*dir / hipparcos_name(whole), *csv);
    }
  }
  // Applied on both the cache and the network path, since the cache keeps the answer as received.
  for (HipparcosStar& s : *stars) move_to_gaia_epoch(s);
  return std::move(*stars);
}

// The sky-survey client behind the field step's interface; its queries block until answered.
class SourcesQueries final : public FieldQueries {
 public:
  explicit SourcesQueries(quorb_sources::SourceDownloader client) : client_(std::move(client)) {}

  std::expected<std::string, std::string> gaia_cone_csv(const Cone& cone, float g_limit,
                                                        std::stop_token stop) override {
    auto query = client_.gaia_distance_cone_csv(cone.ra, cone.dec, cone.radius, g_limit);
    // Dropping an unfinished query cancels its transfers.
    while (!query.wait_for(std::chrono::milliseconds(50))) {
      if (stop.stop_requested()) return std::unexpected(std::string("abandoned"));
    }
    return text_of(query.get());
  }
  std::expected<std::string, std::string> hipparcos_cone_csv(const Cone& cone) override {
    // Blocks until answered, with no stop token.
    return text_of(client_.hipparcos_cone_csv(cone.ra, cone.dec, cone.radius).get());
  }

 private:
  static std::expected<std::string, std::string> text_of(
      std::expected<std::string, quorb_sources::Error> answer) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(std::string text, std::move(answer),
                                  [](const auto& e) { return e.message(); });
    return text;
  }

  quorb_sources::SourceDownloader client_;
};

}  // namespace

QueryFactory online_queries(quorb_sources::SourceSettings settings) {
  // Settings are captured by value; each call creates a new downloader and turns its creation
  // error into text.
  return [settings]() -> std::expected<std::shared_ptr<FieldQueries>, std::string> {
    QUORB_ASSIGN_OR_RETURN_MAPPED(auto client, quorb_sources::SourceDownloader::create(settings),
                                  [](const auto& e) { return e.message(); });
    return std::make_shared<SourcesQueries>(std::move(client));
  };
}

Cone field(const quorb::wcs::Wcs& wcs, std::uint64_t width, std::uint64_t height) {
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  // Covers the whole image, from the centre pixel to its four corners.
  return cone_of_box(wcs, w * 0.5, h * 0.5, 0.0, 0.0, w, h);
}

std::vector<Cone> sub_cones(const quorb::wcs::Wcs& wcs, std::uint64_t width, std::uint64_t height) {
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  const double scale = wcs.scale_arcsec_px() / 3600.0;
  // A first cell side in pixels spanning 1.6 degrees, at least one pixel: at 10 arcsec per pixel
  // it is 576 px, so a 4000×3000 image starts at 7 × 6 cells.
  double cell = std::max(1.6 / scale, 1.0);
  const auto count = [&](double side, double c) {
    // At least one cell per side, with ceil's result saturated into the integer range.
    return std::max<std::uint64_t>(quorb_base::saturating_cast<std::uint64_t>(std::ceil(side / c)),
                                   1);
  };
  std::uint64_t cols = count(w, cell);
  std::uint64_t rows = count(h, cell);
  // A bound on the number of queries: cells grow until the field needs few enough of them.
  while (cols > kMaxSubCones || rows > kMaxSubCones || cols * rows > kMaxSubCones) {
    cell *= 1.25;
    cols = count(w, cell);
    rows = count(h, cell);
  }
  // The real cell sizes split the image evenly and can be smaller than cell: 4000 / 7 is about
  // 571.4 px.
  const double cw = w / static_cast<double>(cols);
  const double ch = h / static_cast<double>(rows);
  std::vector<Cone> out;
  out.reserve(cols * rows);
  for (std::uint64_t j = 0; j < rows; ++j) {
    for (std::uint64_t i = 0; i < cols; ++i) {
      const double x0 = static_cast<double>(i) * cw;
      const double y0 = static_cast<double>(j) * ch;
      // Cones follow row-major order, each around its own cell's centre.
      out.push_back(cone_of_box(wcs, x0 + cw / 2.0, y0 + ch / 2.0, x0, y0, x0 + cw, y0 + ch));
    }
  }
  return out;
}

std::optional<fs::path> default_gaia_cache() {
  // None when no user cache folder is known, which turns the default cache off.
  if (auto dir = quorb::data_paths::user_cache_dir()) return *dir / "quorb" / "gaia-fields";
  return std::nullopt;
}

std::string gaia_field_name(const Cone& field, float g_limit) {
  // The magnitude limit is part of the name, so fields fetched to different limits never share a
  // file.
  return "gaia-dr3-distances-" + position_part(field) + "-g" + quorb_base::format_float(g_limit) +
         ".csv";
}

std::string gaia_cone_name(const Cone& cone, float g_limit) {
  // The "cone-" infix keeps sub-cone files apart from whole-field files of the same position.
  return "gaia-dr3-distances-cone-" + position_part(cone) + "-g" +
         quorb_base::format_float(g_limit) + ".csv";
}

std::string hipparcos_name(const Cone& field) {
  return "hipparcos-pm-" + position_part(field) + ".csv";
}

// The write's result is ignored; a failed write only means the data is fetched again next time.
void write_cache(const fs::path& path, std::string_view text) {
  std::string content(text);
  content += kTrailer;
  content += std::to_string(text.size());
  // An 8-byte text is stored as the text followed by "#quorb-cache-complete 8" and a newline.
  content += '\n';
  (void)quorb_base::write_file_atomically(
      path, std::as_bytes(std::span<const char>(content.data(), content.size())));
}

std::optional<std::string> read_cache(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A file larger than the default CSV cap plus 64 bytes of trailer room is refused before
  // reading.
  if (ec || size > quorb_sources::SourceSettings{}.csv_cap + 64) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file cut short before its final newline is refused.
  if (in.bad() || content.empty() || content.back() != '\n') return std::nullopt;
  // The last trailer counts, so a CSV containing the marker text earlier still reads.
  const std::size_t at = content.rfind(kTrailer);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view digits(content.data() + at + kTrailer.size(),
                                content.size() - 1 - at - kTrailer.size());
  // The digits must spell the trailer's own offset exactly, so a truncated, extended or
  // zero-padded count fails: an 8-byte text needs "8" with the trailer at offset 8.
  if (digits.empty() || digits != std::to_string(at)) return std::nullopt;
  content.resize(at);
  return content;
}

void move_to_gaia_epoch(HipparcosStar& star) noexcept {
  // Stars lacking either proper motion are left where they are.
  if (!star.pm_ra || !star.pm_dec) return;
  constexpr double kYears = 24.75;
  // Right ascension motion is divided by cos dec, floored at 1e-6 so a star at a pole does not
  // divide by zero.
  const double cos_dec = std::max(std::cos(star.dec * kDegToRad), 1e-6);
  // Dividing by 3600000, the milliarcseconds in a degree, then wrapping into [0, 360): a result of
  // -0.001 becomes 359.999.
  double ra = std::fmod(star.ra + *star.pm_ra * kYears / 3600000.0 / cos_dec, 360.0);
  if (ra < 0.0) ra += 360.0;
  star.ra = ra;
  // Declination is clamped at the poles, not reflected over them.
  star.dec = std::clamp(star.dec + *star.pm_dec * kYears / 3600000.0, -90.0, 90.0);
}

std::expected<FieldStars, Error> catalogue_stars(const pipeline::SceneOptions& options,
                                                 const quorb::wcs::Wcs& wcs, std::uint64_t width,
                                                 std::uint64_t height,
                                                 const pipeline::Reporter& reporter,
                                                 const QueryFactory& queries) {
  auto located =
      quorb::data_paths::resolve(options.star_distances, quorb::data_paths::kStarDistances);
  // An error stops the step only if the caller named a file or the default one failed for a reason
  // other than not being found; a plain missing default falls through to the online path.
  if (!located && (options.star_distances ||
                   located.error().kind() != quorb::data_paths::DataPathError::Kind::kNotFound)) {
    return std::unexpected(Error::options(located.error().message()));
  }
  if (located) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(
        const auto catalog, quorb::catalog::star_distances::StarDistanceCatalog::open(*located),
        open_error(*located));
    // A file shallower than the requested Gaia limit is skipped; with online fetching off, the
    // warning below follows instead of a note.
    if (options.gaia_max_mag > catalog.max_mag()) {
      if (options.online) {
        note(reporter, located->string() + " holds Gaia stars to G " +
                           quorb_base::format_float(catalog.max_mag()) + ", short of G " +
                           quorb_base::format_float(options.gaia_max_mag) + "; fetching online");
      }
    } else {
      const Cone cone = field(wcs, width, height);
      FieldStars out;
      // The 99 limit takes every star in the cone; Hipparcos stars are then kept whatever their
      // magnitude, Gaia stars only down to gaia_max_mag.
      for (const auto& s : catalog.cone(cone.ra, cone.dec, cone.radius, 99.0F)) {
        if (s.hipparcos) {
          out.hipparcos.push_back(hipparcos_from_file(s));
        } else if (s.magnitude <= options.gaia_max_mag) {
          out.gaia.push_back(gaia_from_file(s));
        }
      }
      note(reporter, std::to_string(out.gaia.size()) + " Gaia and " +
                         std::to_string(out.hipparcos.size()) + " Hipparcos stars from " +
                         located->string());
      return out;
    }
  }
  if (!options.online) {
    warn(reporter,
         "no star distance file deep enough for the field, and fetching online is off: every "
         "star sits at one distance");
    return FieldStars{};
  }
  // Without a caller-given factory the default online_queries() is used.
  const QueryFactory client = queries ? queries : online_queries();
  FieldStars out;
  // Gaia failures fail the step; Hipparcos failures are already turned into a warning and an empty
  // list.
  QUORB_ASSIGN_OR_RETURN(out.gaia, gaia_field(options, wcs, width, height, reporter, client));
  out.hipparcos = hipparcos_field(options, wcs, width, height, reporter, client);
  return out;
}

}  // namespace quorb_parallax::field
