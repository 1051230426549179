// An in-memory image through a private temporary directory: scaled into 0 to 1, written as a
// 32-bit float FITS file, processed by the tool, read back and scaled back.
#include "quorb_rcastro/process_image.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "quorb_base/expected.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_image_io/linear.hpp"

namespace quorb_rcastro {
namespace fs = std::filesystem;
using quorb_raster::LinearImage;

namespace {

// The call's own directory under the system temporary directory, removed when dropped.
class TempDirectory {
 public:
  // Creates a fresh directory whose name mkdtemp completes from the pattern; a failure of either
  // step comes back as the operating system's error text.
  static std::expected<TempDirectory, std::string> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(quorb_base::os_error_text(ec.value()));
    std::string pattern = (base / ".tmpXXXXXX").native();
    // mkdtemp rewrites the trailing XXXXXX in place, so `pattern` holds the created directory's
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(quorb_base::os_error_text(errno));
    return TempDirectory(fs::path(pattern));
  }
  // The moved-from object keeps an empty path, which its destructor takes as nothing to remove, so
  // one directory is removed by one object only.
  TempDirectory(TempDirectory&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(TempDirectory&&) = delete;
  // Removes the directory and everything in it, errors ignored; whatever is read back from it must
  // already be in memory by then.
  ~TempDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  explicit TempDirectory(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Reads the tool's FITS file and maps its samples back with y * scale + offset, the inverse of the
// map applied before the run. An output whose width, height or channel count differs from the
// input is refused. Example: offset -1 and scale 4 turn a written 0.5 into 1.
std::expected<LinearImage, Error> read_back(const fs::path& path, const LinearImage& input,
                                            std::string_view tool, float offset, float scale) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_image_io::LinearImageFile read,
                                quorb_image_io::read_linear_image(path), Error::from_image_file);
  LinearImage& img = read.image;
  if (img.width() != input.width() || img.height() != input.height() ||
      img.channels() != input.channels())
    return std::unexpected(external_error(
        tool, "output geometry " + std::to_string(img.width()) + "x" +
                  std::to_string(img.height()) + "x" + std::to_string(img.channels()) +
                  " does not match input " + std::to_string(input.width()) + "x" +
                  std::to_string(input.height()) + "x" + std::to_string(input.channels())));
  // The identity map skips the pass over the samples.
  if (offset != 0.0f || scale != 1.0f)
    for (float& y : img.samples()) y = y * scale + offset;
  return std::move(read.image);
}

// True only when some entry named `name` holds the bool true; entries of another type, or false,
// do not count, and one true among duplicates is enough.
bool requested_true(const ExternalToolRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.parameters) {
    const bool* b = std::get_if<bool>(&v);
    if (n == name && b != nullptr && *b) return true;
  }
  return false;
}

}  // namespace

// Finds the smallest and largest finite sample; offset never rises above 0 and scale never drops
// below 1, so samples already inside 0 to 1 get the identity map. Example: {-1, 3} gives offset -1
// and scale 4, mapping -1 to 0 and 3 to 1.
std::optional<RangeMap> range_map(std::span<const float> samples) noexcept {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float x : samples) {
    // NaN fails every comparison and infinities fail the strict test, so both are skipped without
    // touching lo or hi.
    if (!(std::fabs(x) < std::numeric_limits<float>::infinity())) continue;
    any = true;
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  }
  if (!any) return std::nullopt;
  RangeMap m;
  m.offset = std::fmin(lo, 0.0f);
  m.scale = std::fmax(hi - m.offset, 1.0f);
  return m;
}

ExternalToolRequest split_stars_request() {
  return ExternalToolRequest{"sxt", {{"stars", true}, {"unscreen", true}}, std::nullopt};
}

// The temporary directory is made first, so every return below removes the input, the output and
// any sidecars written into it.
std::expected<ProcessedImage, Error> RcAstroCli::process_image(
    const ExternalToolSchema& schema, const LinearImage& image, const ExternalToolRequest& request,
    const CancelPoll& cancel, const ProgressReport& progress) const {
  const std::string& tool = request.tool;
  auto dir = TempDirectory::create();
  if (!dir) return std::unexpected(external_error(tool, "tempdir: " + dir.error()));
  const fs::path input = dir->path() / "input.fits";
  const fs::path output = dir->path() / "processed.fits";

  // With no finite sample there is nothing to scale by, and the call fails before any file is
  // written.
  const std::optional<RangeMap> map = range_map(image.samples());
  if (!map)
    return std::unexpected(external_error(tool, "the image has no finite samples to process"));
  if (map->identity()) {
    QUORB_TRY_MAPPED(quorb_image_io::save_linear_image(input, image.view(), {}),
                     Error::from_image_file);
  } else {
    // The scaled copy leaves the caller's image unchanged.
    std::vector<float> scaled(image.samples().begin(), image.samples().end());
    for (float& x : scaled) x = (x - map->offset) / map->scale;
    QUORB_ASSIGN_OR_RETURN_MAPPED(
        LinearImage copy,
        LinearImage::create(image.width(), image.height(), image.channels(), std::move(scaled)),
        Error::from_raster);
    QUORB_TRY_MAPPED(quorb_image_io::save_linear_image(input, copy.view(), {}),
                     Error::from_image_file);
  }

  // The output path lies in the temporary directory, so the run's staging directory is created
  // inside it as well.
  QUORB_ASSIGN_OR_RETURN(ExternalToolRun run,
                         run_on_file(schema, request, input, output, cancel, progress));
  QUORB_ASSIGN_OR_RETURN(LinearImage processed,
                         read_back(run.output, image, tool, map->offset, map->scale));
  std::optional<LinearImage> stars;
  if (!run.sidecars.empty()) {
    // The stars file is scaled back with `scale` alone and no offset, so a zero sample there stays
    // zero.
    QUORB_ASSIGN_OR_RETURN(LinearImage s,
                           read_back(run.sidecars.front(), image, tool, 0.0f, map->scale));
    stars = std::move(s);
  }
  // Asking for stars or a difference while the tool wrote no sidecar is an error rather than an
  // empty stars field.
  if (!stars && (requested_true(request, "stars") || requested_true(request, "difference")))
    return std::unexpected(
        external_error(tool, "the stars image was requested but the tool wrote none"));
  return ProcessedImage{std::move(processed), std::move(stars), std::move(run.device),
                        std::move(run.warnings)};
}

}  // namespace quorb_rcastro
