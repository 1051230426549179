// Object catalog opening and location.
#include "quorb_parallax/objects.hpp"

#include "quorb/data_paths.hpp"
#include "quorb_base/expected.hpp"

namespace quorb_parallax::pipeline {

// Opening goes straight to the catalog's own open; the magic in the first eight bytes picks the
// format.
std::expected<quorb::objects::ObjectCatalog, Error> open_objects(
    const std::filesystem::path& path) {
  // Any failure from the catalog's own open is mapped through open_error(path), so callers never
  // see the catalog error unwrapped.
  QUORB_ASSIGN_OR_RETURN_MAPPED(auto catalog, quorb::objects::ObjectCatalog::open(path),
                                open_error(path));
  return catalog;
}

std::expected<std::optional<std::filesystem::path>, Error> locate_objects(
    const std::optional<std::filesystem::path>& objects) {
  auto found = quorb::data_paths::resolve(objects, quorb::data_paths::kObjectCatalog);
  if (found) return std::optional<std::filesystem::path>(std::move(*found));
  // Only a search that found nothing, with no path asked for, means "no catalog". An explicit path
  // that is missing, or any other failure kind, becomes an Options error below.
  if (!objects && found.error().kind() == quorb::data_paths::DataPathError::Kind::kNotFound) {
    return std::optional<std::filesystem::path>();
  }
  return std::unexpected(Error::options(found.error().message()));
}

}  // namespace quorb_parallax::pipeline
