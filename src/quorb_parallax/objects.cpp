// Object catalog opening and location.
#include "quorb_parallax/objects.hpp"

#include "quorb/data_paths.hpp"

namespace quorb_parallax::pipeline {

std::expected<quorb::objects::ObjectCatalog, Error> open_objects(
    const std::filesystem::path& path) {
  auto catalog = quorb::objects::ObjectCatalog::open(path);
  if (!catalog) return std::unexpected(Error::open(path, catalog.error().message()));
  return std::move(*catalog);
}

std::expected<std::optional<std::filesystem::path>, Error> locate_objects(
    const std::optional<std::filesystem::path>& objects) {
  auto found = quorb::data_paths::resolve(objects, quorb::data_paths::kObjectCatalog);
  if (found) return std::optional<std::filesystem::path>(std::move(*found));
  if (!objects && found.error().kind() == quorb::data_paths::DataPathError::Kind::kNotFound) {
    return std::optional<std::filesystem::path>();
  }
  return std::unexpected(Error::options(found.error().message()));
}

}  // namespace quorb_parallax::pipeline
