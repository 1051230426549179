// Where the large data files are: explicit path, environment variable, quorb.toml beside the
// executable, the executable's directory, then the standard per-user directories.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorb::data_paths {

/// Why a data file could not be located. message() is the text shown to the user.
class DataPathError {
 public:
  enum class Kind { kNotFoundInDirectory, kPathMissing, kVariableTargetMissing, kNotFound };

  [[nodiscard]] static DataPathError not_found_in_directory(std::filesystem::path directory,
                                                            std::string description,
                                                            std::string names);
  [[nodiscard]] static DataPathError path_missing(std::filesystem::path path,
                                                  std::string description);
  [[nodiscard]] static DataPathError variable_target_missing(std::filesystem::path path,
                                                             std::string description,
                                                             std::string variable);
  [[nodiscard]] static DataPathError not_found(std::string description);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::string message() const;

 private:
  DataPathError(Kind kind, std::filesystem::path path, std::string description, std::string extra)
      : kind_(kind),
        path_(std::move(path)),
        description_(std::move(description)),
        extra_(std::move(extra)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string description_;
  // The joined file names or the variable name.
  std::string extra_;
};

/// One kind of data file and how it is looked for.
struct DataKind {
  std::string_view description;
  std::optional<std::string_view> variable;
  std::optional<std::string_view> toml_key;
  std::span<const std::string_view> names;
  /// Extension of the directory scan ("idx"), if any.
  std::optional<std::string_view> extension;
};

extern const DataKind kStarCatalog;
extern const DataKind kBlindIndex;
extern const DataKind kStarDistances;
extern const DataKind kObjectDistances;
extern const DataKind kObjectCatalog;

/// The first of `names` present in `directory`, else (with `extension`) the first regular file
/// ending in "." + extension in path order, else none.
[[nodiscard]] std::optional<std::filesystem::path> find_in_dir(
    const std::filesystem::path& directory, std::span<const std::string_view> names,
    std::optional<std::string_view> extension);

/// Locates a data file; the first step that decides ends the search.
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> resolve(
    const std::optional<std::filesystem::path>& explicit_path, std::string_view description,
    std::optional<std::string_view> variable, std::optional<std::string_view> toml_key,
    std::span<const std::string_view> names, std::optional<std::string_view> extension);

/// `resolve` with the fields of `kind`.
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> resolve(
    const std::optional<std::filesystem::path>& explicit_path, const DataKind& kind);

/// QUORB_CATALOG_DIR, else the per-user data directory joined with quorb/catalogs, else
/// "quorb-data".
[[nodiscard]] std::filesystem::path default_catalog_dir();

/// The per-user cache directory: XDG_CACHE_HOME when it holds an absolute path, else .cache in
/// the home directory; none without a home directory.
[[nodiscard]] std::optional<std::filesystem::path> user_cache_dir();

/// The object-distance file that belongs to the object catalog at `object_catalog`: an
/// explicit path or the variable decide alone; then the catalog's own directory; then the
/// general search, where finding nothing is an empty result.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, DataPathError>
object_distances_beside(const std::optional<std::filesystem::path>& explicit_path,
                        const std::filesystem::path& object_catalog);

namespace internal {

/// The process facts the search reads, replaceable in tests.
struct Environment {
  /// The raw bytes of a variable, none when unset.
  std::function<std::optional<std::string>(const char*)> variable;
  /// The path of the running executable, none when unknown.
  std::function<std::optional<std::filesystem::path>()> executable;
  /// The home directory from the account database (used when HOME is unset or empty).
  std::function<std::optional<std::filesystem::path>()> account_home;
};

/// The real process environment.
[[nodiscard]] const Environment& process_environment();

[[nodiscard]] std::expected<std::filesystem::path, DataPathError> resolve(
    const Environment& env, const std::optional<std::filesystem::path>& explicit_path,
    std::string_view description, std::optional<std::string_view> variable,
    std::optional<std::string_view> toml_key, std::span<const std::string_view> names,
    std::optional<std::string_view> extension);

[[nodiscard]] std::filesystem::path default_catalog_dir(const Environment& env);

[[nodiscard]] std::optional<std::filesystem::path> user_cache_dir(const Environment& env);

[[nodiscard]] std::expected<std::optional<std::filesystem::path>, DataPathError>
object_distances_beside(const Environment& env,
                        const std::optional<std::filesystem::path>& explicit_path,
                        const std::filesystem::path& object_catalog);

}  // namespace internal

}  // namespace quorb::data_paths
