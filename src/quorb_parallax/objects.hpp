// Opening the deep-sky object catalog for the parallax scene.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "quorb/objects/objects.hpp"
#include "quorb_parallax/error.hpp"

namespace quorb_parallax::pipeline {

/// Opens the object catalog at `path` (legacy stream, v3 section or v4 container, by its first
/// eight bytes); every failure is the Open error naming the path.
[[nodiscard]] std::expected<quorb::objects::ObjectCatalog, Error> open_objects(
    const std::filesystem::path& path);

/// Where the object catalog is: from `objects` or the data-file search for "objects.bin". None
/// when nothing was found and nothing was asked for; other location failures are Options errors.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, Error> locate_objects(
    const std::optional<std::filesystem::path>& objects);

}  // namespace quorb_parallax::pipeline
