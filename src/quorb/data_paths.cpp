// The data-file search order and its messages.
#include "quorb/data_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::data_paths {
namespace fs = std::filesystem;
namespace {

// find_in_dir tries these in this order and the first that exists wins, so a name earlier in the
// list shadows later ones in the same directory.
constexpr std::string_view kStarNames[] = {"stars-deep-gaia20.bin", "stars-deep-gaia17.bin",
                                           "stars-gaia.bin", "stars-lite-tycho2.bin", "stars.bin"};
// Blind indexes also fall back to any regular *.idx file, because kBlindIndex passes "idx" as its
// extension.
constexpr std::string_view kBlindNames[] = {"blind-gaia16.idx"};
constexpr std::string_view kStarDistanceNames[] = {"star-distances.bin"};
constexpr std::string_view kObjectDistanceNames[] = {"object-distances.bin"};
constexpr std::string_view kObjectCatalogNames[] = {"objects.bin"};

// Appended only to the kNotFound message.
constexpr std::string_view kAdvice =
    "run the quorb data setup step, or download the prebuilt data files into a directory and "
    "pass it (https://data.quorb.org)";

// Native paths need not be valid UTF-8; messages get a lossy conversion so any path can be shown.
std::string display(const fs::path& p) {
  return quorb_base::utf8_lossy(p.native());
}

// Status queries: any error counts as absence.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing, so a permission error
  // reads as false.
  return fs::exists(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A variable that is set but empty counts as unset: HOME="" falls back to the account's home, and
// an empty QUORB_STAR_DATA skips the variable step in resolve.
std::optional<std::string> nonempty(const internal::Environment& env, std::string_view name) {
  auto v = env.variable(std::string(name).c_str());
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> home_dir(const internal::Environment& env) {
  if (auto h = nonempty(env, "HOME")) return fs::path(*h);
  // Reached only when HOME is unset or empty.
  return env.account_home();
}

// XDG_DATA_HOME when absolute, else home/.local/share; none without a home.
std::optional<fs::path> user_data_dir(const internal::Environment& env) {
  // No emptiness test is needed here: an empty or relative value such as "data" is not absolute
  // and falls through to the home directory.
  if (auto x = env.variable("XDG_DATA_HOME")) {
    fs::path p(*x);
    if (p.is_absolute()) return p;
  }
  if (auto h = home_dir(env)) return *h / ".local/share";
  return std::nullopt;
}

// Reads dir/quorb.toml as lines of key = value rather than parsing TOML; the first line with the
// key whose value names an existing path wins, and a missing path moves on to later lines with the
// same key. An unreadable file or one with invalid UTF-8 yields nothing. Example: the line
// star_data = "/srv/q/stars.bin" gives /srv/q/stars.bin if that exists.
std::optional<fs::path> from_toml(const fs::path& dir, std::string_view key) {
  std::ifstream in(dir / "quorb.toml", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !quorb_base::is_valid_utf8(text)) return std::nullopt;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto eq = line.find('=');
    // Only the first '=' splits a line, so the value may itself contain '='.
    if (eq == std::string_view::npos ||
        quorb_base::trim_unicode_white_space(line.substr(0, eq)) != key)
      continue;
    // Whitespace is trimmed before the quotes are stripped, so spaces inside the quotes stay part
    // of the path; every leading and trailing quote goes, however many.
    std::string_view value = quorb_base::trim_unicode_white_space(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // The value is used as written: a relative path is checked against the working directory, not
    // against dir.
    fs::path p{std::string(value)};
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

// Comma-separated list for messages: {"a.bin", "b.bin"} becomes "a.bin, b.bin", and no names give
// an empty string.
std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Fields in order: description for messages, environment variable, quorb.toml key, file names and
// extension for the directory scan.
const DataKind kStarCatalog{"star catalog", "QUORB_STAR_DATA", "star_data", kStarNames,
                            std::nullopt};
const DataKind kBlindIndex{"blind index", "QUORB_BLIND_INDEX", "blind_index", kBlindNames, "idx"};
const DataKind kStarDistances{"star distance file", "QUORB_STAR_DISTANCES", "star_distances",
                              kStarDistanceNames, std::nullopt};
const DataKind kObjectDistances{"object distance file", "QUORB_OBJECT_DISTANCES",
                                "object_distances", kObjectDistanceNames, std::nullopt};
// Without a variable or key, resolve skips those two steps for the object catalog.
const DataKind kObjectCatalog{"object catalog", std::nullopt, std::nullopt, kObjectCatalogNames,
                              std::nullopt};

// extra_ carries the joined names here and the variable name in variable_target_missing; message()
// reads it by kind.
DataPathError DataPathError::not_found_in_directory(fs::path directory, std::string description,
                                                    std::string names) {
  return DataPathError(Kind::kNotFoundInDirectory, std::move(directory), std::move(description),
                       std::move(names));
}
DataPathError DataPathError::path_missing(fs::path path, std::string description) {
  return DataPathError(Kind::kPathMissing, std::move(path), std::move(description), {});
}
DataPathError DataPathError::variable_target_missing(fs::path path, std::string description,
                                                     std::string variable) {
  return DataPathError(Kind::kVariableTargetMissing, std::move(path), std::move(description),
                       std::move(variable));
}
DataPathError DataPathError::not_found(std::string description) {
  return DataPathError(Kind::kNotFound, {}, std::move(description), {});
}

// Example: kVariableTargetMissing with QUORB_BLIND_INDEX and /x gives "QUORB_BLIND_INDEX is set to
// /x but no blind index was found there".
std::string DataPathError::message() const {
  switch (kind_) {
    case Kind::kNotFoundInDirectory:
      return "no " + description_ + " found in " + display(path_) + " (expected one of: " + extra_ +
             ")";
    case Kind::kPathMissing:
      return description_ + " " + display(path_) + " does not exist";
    case Kind::kVariableTargetMissing:
      return extra_ + " is set to " + display(path_) + " but no " + description_ +
             " was found there";
    case Kind::kNotFound:
      return "no " + description_ + " found; pass a file or a directory, " + std::string(kAdvice);
  }
  // Reached only for a value outside the enumerators.
  return {};
}

// Names are tried first in list order and match anything that exists, directories included; the
// extension scan runs only when no name matched. It keeps regular files whose UTF-8 names end in
// the suffix and returns the smallest by native byte order, so the choice does not depend on
// iteration order. An unreadable directory gives nothing; an error during iteration stops the scan
// but keeps what was already found.
std::optional<fs::path> find_in_dir(const fs::path& directory,
                                    std::span<const std::string_view> names,
                                    std::optional<std::string_view> extension) {
  for (std::string_view name : names) {
    fs::path candidate = directory / fs::path(std::string(name));
    if (path_exists(candidate)) return candidate;
  }
  if (!extension) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  const std::string suffix = "." + std::string(*extension);
  std::vector<fs::path> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!quorb_base::is_valid_utf8(name)) continue;
    if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    fs::path candidate = directory / name;
    if (is_file(candidate)) kept.push_back(std::move(candidate));
  }
  if (kept.empty()) return std::nullopt;
  return *std::min_element(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return a.native() < b.native();
  });
}

namespace internal {

// Built once on first call and shared by every public wrapper: variables come from getenv, the
// executable from the /proc/self/exe link, and the account home from the password database.
const Environment& process_environment() {
  static const Environment env{
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<fs::path> {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return p;
      },
      []() -> std::optional<fs::path> {
        // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd pw{};
        passwd* result = nullptr;
        // A lookup error, a missing entry or a null home directory all give nothing rather than an
        // empty path.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
            !result->pw_dir)
          return std::nullopt;
        return fs::path(result->pw_dir);
      },
  };
  return env;
}

// Same rule as user_data_dir, with XDG_CACHE_HOME and home/.cache.
std::optional<fs::path> user_cache_dir(const Environment& env) {
  if (auto x = env.variable("XDG_CACHE_HOME")) {
    fs::path p(*x);
    if (p.is_absolute()) return p;
  }
  if (auto h = home_dir(env)) return *h / ".cache";
  return std::nullopt;
}

// Never fails: the last fallback is the relative path quorb-data, taken against the working
// directory.
fs::path default_catalog_dir(const Environment& env) {
  if (auto v = nonempty(env, "QUORB_CATALOG_DIR")) return fs::path(*v);
  if (auto d = user_data_dir(env)) return *d / "quorb" / "catalogs";
  return fs::path("quorb-data");
}

// Search order: explicit path, then the environment variable, then the executable's directory
// (quorb.toml key before names), then the default directories. Only the first two end the search
// with an error when they name nothing usable; the executable step falls through silently.
// Example: with QUORB_STAR_DATA=/d where /d holds only stars.bin, the result is /d/stars.bin.
std::expected<fs::path, DataPathError> resolve(const Environment& env,
                                               const std::optional<fs::path>& explicit_path,
                                               std::string_view description,
                                               std::optional<std::string_view> variable,
                                               std::optional<std::string_view> toml_key,
                                               std::span<const std::string_view> names,
                                               std::optional<std::string_view> extension) {
  if (explicit_path) {
    if (is_dir(*explicit_path)) {
      if (auto hit = find_in_dir(*explicit_path, names, extension)) return *hit;
      return std::unexpected(DataPathError::not_found_in_directory(
          *explicit_path, std::string(description), joined(names)));
    }
    // An explicit path that exists but is not a directory is returned without checking its type or
    // contents.
    if (path_exists(*explicit_path)) return *explicit_path;
    return std::unexpected(DataPathError::path_missing(*explicit_path, std::string(description)));
  }
  // An empty value is skipped like an unset one and the search continues.
  if (variable) {
    if (auto value = nonempty(env, *variable)) {
      fs::path p(*value);
      if (is_dir(p)) {
        if (auto hit = find_in_dir(p, names, extension)) return *hit;
      } else if (path_exists(p)) {
        return p;
      }
      // A directory without a match and a path that does not exist give the same error naming the
      // variable.
      return std::unexpected(DataPathError::variable_target_missing(p, std::string(description),
                                                                    std::string(*variable)));
    }
  }
  if (auto exe = env.executable(); exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    if (toml_key) {
      if (auto hit = from_toml(dir, *toml_key)) return *hit;
    }
    if (auto hit = find_in_dir(dir, names, extension)) return *hit;
  }
  // add keeps the first of equal paths, so a directory named twice, for instance QUORB_CATALOG_DIR
  // set to the data directory's quorb, is searched once.
  std::vector<fs::path> dirs;
  auto add = [&](fs::path d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  add(default_catalog_dir(env));
  // Only UTF-8 validity is checked: an empty value adds the relative directory quorb.
  if (auto v = env.variable("LOCALAPPDATA"); v && quorb_base::is_valid_utf8(*v))
    add(fs::path(*v) / "quorb");
  if (auto d = user_data_dir(env)) add(*d / "quorb");
  for (const fs::path& d : dirs)
    if (auto hit = find_in_dir(d, names, extension)) return *hit;
  return std::unexpected(DataPathError::not_found(std::string(description)));
}

// Finding nothing is not an error here: the result is an empty optional when the default search
// comes up empty. An explicit path or a nonempty variable takes the full resolve and passes its
// errors on; otherwise the object catalog's own directory is tried before the general search.
std::expected<std::optional<fs::path>, DataPathError> object_distances_beside(
    const Environment& env, const std::optional<fs::path>& explicit_path,
    const fs::path& object_catalog) {
  const DataKind& k = kObjectDistances;
  auto general = [&](const std::optional<fs::path>& p) {
    return resolve(env, p, k.description, k.variable, k.toml_key, k.names, k.extension);
  };
  // kObjectDistances always names a variable, so the dereference holds.
  if (explicit_path || nonempty(env, *k.variable)) {
    QUORB_ASSIGN_OR_RETURN(fs::path found, general(explicit_path));
    return std::optional<fs::path>(std::move(found));
  }
  // Only the fixed names are tried beside the catalog, without an extension scan.
  if (auto hit = find_in_dir(object_catalog.parent_path(), k.names, std::nullopt))
    return std::optional<fs::path>(std::move(*hit));
  auto r = general(std::nullopt);
  if (r) return std::optional<fs::path>(std::move(*r));
  if (r.error().kind() == DataPathError::Kind::kNotFound) return std::optional<fs::path>{};
  return std::unexpected(std::move(r).error());
}

}  // namespace internal

// The public overloads bind the process environment; the internal versions take the Environment as
// a parameter.
std::expected<fs::path, DataPathError> resolve(const std::optional<fs::path>& explicit_path,
                                               std::string_view description,
                                               std::optional<std::string_view> variable,
                                               std::optional<std::string_view> toml_key,
                                               std::span<const std::string_view> names,
                                               std::optional<std::string_view> extension) {
  return internal::resolve(internal::process_environment(), explicit_path, description, variable,
                           toml_key, names, extension);
}

// Unpacks a DataKind into the fields resolve takes.
std::expected<fs::path, DataPathError> resolve(const std::optional<fs::path>& explicit_path,
                                               const DataKind& kind) {
  return resolve(explicit_path, kind.description, kind.variable, kind.toml_key, kind.names,
                 kind.extension);
}

fs::path default_catalog_dir() {
  return internal::default_catalog_dir(internal::process_environment());
}

std::optional<fs::path> user_cache_dir() {
  return internal::user_cache_dir(internal::process_environment());
}

std::expected<std::optional<fs::path>, DataPathError> object_distances_beside(
    const std::optional<fs::path>& explicit_path, const fs::path& object_catalog) {
  return internal::object_distances_beside(internal::process_environment(), explicit_path,
                                           object_catalog);
}

}  // namespace quorb::data_paths
