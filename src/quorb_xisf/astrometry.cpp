// Reading the astrometric solution of an XISF image, layer by layer.
#include "quorb_xisf/astrometry.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

using internal::debug_quoted;
using internal::trim;
using Message = Properties::Message;

namespace {

// Stripped from each trimmed id in Properties::create; the map keys and every reader lookup use
// only what follows it.
constexpr std::string_view kIdPrefix = "AstrometricSolution:";

struct ElementType {
  std::string_view name;
  std::size_t bytes;
};
// A type's index in this table is the code element_value switches on, so the order must stay in
// step with its cases 0 to 9; the byte width sets the stride of array decoding.
constexpr ElementType kElementTypes[] = {{"I8", 1},  {"UI8", 1},  {"I16", 2}, {"UI16", 2},
                                         {"I32", 4}, {"UI32", 4}, {"I64", 8}, {"UI64", 8},
                                         {"F32", 4}, {"F64", 8}};

// Reads one element of kElementTypes[code].bytes bytes at p. The bytes are first put into
// little-endian order in b (reversed when big_endian), then folded from the last one down so that
// b[0] is least significant. For example, UI16 stored little-endian as 01 02 gives u = 0x0201 =
// 513. Each case keeps the low bits as its element type, F32 reinterprets 32 bits, and the default
// handles code 9, F64.
double element_value(std::size_t code, const std::uint8_t* p, bool big_endian) {
  const std::size_t n = kElementTypes[code].bytes;
  std::uint8_t b[8];
  for (std::size_t i = 0; i < n; ++i) b[i] = big_endian ? p[n - 1 - i] : p[i];
  std::uint64_t u = 0;
  for (std::size_t i = n; i-- > 0;) u = (u << 8) | b[i];
  switch (code) {
    case 0:
      return static_cast<std::int8_t>(u);
    case 1:
      return static_cast<std::uint8_t>(u);
    case 2:
      return static_cast<std::int16_t>(u);
    case 3:
      return static_cast<std::uint16_t>(u);
    case 4:
      return static_cast<std::int32_t>(u);
    case 5:
      return static_cast<std::uint32_t>(u);
    case 6:
      return static_cast<double>(static_cast<std::int64_t>(u));
    case 7:
      return static_cast<double>(u);
    case 8:
      return std::bit_cast<float>(static_cast<std::uint32_t>(u));
    default:
      return std::bit_cast<double>(u);
  }
}

// The __extension__ keyword keeps the compiler's pedantic mode from warning about the nonstandard
// 128-bit type.
__extension__ typedef unsigned __int128 U128;

// An unsigned integer of at most 128 bits in `base`, optionally after one '+'.
std::optional<double> prefixed_integer(std::string_view digits, unsigned base) {
  // A scalar's sign has already been removed before the "0x"-style prefix, so this plus comes
  // after the prefix: "0x+1F" reads as 31.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  U128 value = 0;
  const U128 max = ~static_cast<U128>(0);
  for (const char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Hex letters are decoded for every base and then rejected here when too large, so "0b12" and
    // "0o9" fail.
    if (d >= base) return std::nullopt;
    // value × base + d stays within max exactly when value ≤ ⌊(max − d) / base⌋, which checks for
    // overflow before it happens; the final conversion to double rounds values beyond 2^53.
    if (value > (max - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return static_cast<double>(value);
}

// Parses the named attribute as a trimmed decimal with an optional leading '+', such as " +2 " →
// 2. A missing attribute, an empty one, any non-digit or a product or sum that would overflow
// gives nullopt.
std::optional<std::uint64_t> shape_attribute(const XisfElement& e, std::string_view name) {
  const std::string* raw = e.attribute(name);
  if (!raw) return std::nullopt;
  std::string_view s = trim(*raw);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto t = quorb_base::limits::checked_mul(v, 10);
    const auto p = t ? quorb_base::limits::checked_add(*t, c - '0') : std::nullopt;
    if (!p) return std::nullopt;
    v = *p;
  }
  return v;
}

// Parses a decimal with an optional '+' and no trimming, so the " 0" in "1. 0" fails. The bound is
// checked after each digit, so v never exceeds UINT32_MAX × 10 + 9 and the 64-bit arithmetic
// cannot overflow.
std::optional<std::uint32_t> parse_u32_plain(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Skips elements that are not Property or have no id. Because insert_or_assign is used, a later
// element with the same key replaces an earlier one. The map stores pointers into `elements`,
// which must outlive the result.
Properties Properties::create(std::span<const XisfElement> elements) {
  Properties p;
  for (const auto& e : elements) {
    if (e.local_name() != "Property") continue;
    const std::string* id = e.attribute("id");
    if (!id) continue;
    const std::string_view t = trim(*id);
    if (!t.starts_with(kIdPrefix)) continue;
    p.by_key_.insert_or_assign(std::string(t.substr(kIdPrefix.size())), &e);
  }
  return p;
}

bool Properties::has_prefix(std::string_view prefix) const noexcept {
  // In the ordered map, the first key not below prefix begins with prefix exactly when some key
  // does, so one lookup settles it; an empty map gives false.
  const auto it = by_key_.lower_bound(prefix);
  return it != by_key_.end() && std::string_view(it->first).starts_with(prefix);
}

// An absent key is not an error and yields nullopt. The sources are taken in this order: a
// location attribute, whose block bytes must be valid UTF-8; then a value attribute; then the
// element text. None of them is trimmed here, and block errors are prefixed with the key.
std::expected<std::optional<std::string>, Message> Properties::text(std::string_view key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  const XisfElement& e = *it->second;
  if (e.attribute("location")) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(
        const auto block, element_block_bytes(e, std::nullopt),
        [key](const XisfError& error) { return std::string(key) + ": " + error.message(); });
    std::string s(block.first.begin(), block.first.end());
    if (!quorb_base::is_valid_utf8(s)) return std::unexpected(std::string(key) + " is not UTF-8");
    return s;
  }
  if (const std::string* v = e.attribute("value")) return *v;
  return e.text;
}

// Reads the trimmed value attribute, or else the element text. A Boolean type accepts exactly "0",
// "1", "false" or "true". Other types accept an optional sign followed by a lower-case 0x, 0b or
// 0o integer (e.g. "-0b101" → −5). If that does not parse, the whole text goes to parse_f64, and
// if that also fails the value is invalid.
std::expected<std::optional<double>, Message> Properties::scalar(std::string_view key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  const XisfElement& e = *it->second;
  const std::string* v = e.attribute("value");
  const std::string_view s = trim(v ? std::string_view(*v) : std::string_view(e.text));
  const auto invalid = [&] {
    return std::unexpected(std::string(key) + " has an invalid value " + debug_quoted(s));
  };
  const std::string* type = e.attribute("type");
  if (type && trim(*type) == "Boolean") {
    if (s == "0" || s == "false") return 0.0;
    if (s == "1" || s == "true") return 1.0;
    return invalid();
  }
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  for (const auto& [prefix, base] : {std::pair{"0x", 16u}, {"0b", 2u}, {"0o", 8u}}) {
    if (!body.starts_with(prefix)) continue;
    // A prefixed body that fails as an integer is not rejected here; the loop moves on and the
    // whole text is later tried as a floating-point number.
    if (const auto n = prefixed_integer(body.substr(2), base)) return negative ? -*n : *n;
  }
  if (const auto d = internal::parse_f64(s)) return *d;
  return invalid();
}

// Resolves the trimmed type through the aliases, then demands a "Matrix" or "Vector" suffix on a
// known element type; errors quote the stored type, not the alias result. A vector's length goes
// into rows with one column. The byte size is computed with checked multiplication, and the block
// reader receives it along with a byte-order flag that is passed to element_value.
std::expected<std::optional<PropertyArray>, Message> Properties::array(std::string_view key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  const XisfElement& e = *it->second;
  const std::string* raw_type = e.attribute("type");
  const std::string_view stored = raw_type ? trim(*raw_type) : std::string_view();
  std::string type(stored);
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"Vector", "F64Vector"},    {"Matrix", "F64Matrix"},    {"IVector", "I32Vector"},
      {"IMatrix", "I32Matrix"},   {"UIVector", "UI32Vector"}, {"UIMatrix", "UI32Matrix"},
      {"ByteArray", "UI8Vector"}, {"ByteMatrix", "UI8Matrix"}};
  for (const auto& [from, to] : kAliases)
    if (type == from) type = std::string(to);
  const bool is_matrix = type.ends_with("Matrix");
  const bool is_vector = type.ends_with("Vector");
  std::optional<std::size_t> code;
  if (is_matrix || is_vector) {
    // Both suffixes are six letters long, so "UI16Vector" leaves "UI16".
    const std::string_view element_name = std::string_view(type).substr(0, type.size() - 6);
    for (std::size_t i = 0; i < std::size(kElementTypes); ++i)
      if (kElementTypes[i].name == element_name) code = i;
  }
  if (!code)
    return std::unexpected(std::string(key) + " has type " + debug_quoted(stored) +
                           ", not a real vector or matrix");
  std::uint64_t rows = 0, columns = 1;
  const auto shape = [&](std::string_view name) -> std::expected<std::uint64_t, Message> {
    const auto v = shape_attribute(e, name);
    if (!v)
      return std::unexpected(std::string(key) + " has no valid " + std::string(name) +
                             " attribute");
    return *v;
  };
  if (is_matrix) {
    QUORB_ASSIGN_OR_RETURN(rows, shape("rows"));
    QUORB_ASSIGN_OR_RETURN(columns, shape("columns"));
  } else {
    QUORB_ASSIGN_OR_RETURN(rows, shape("length"));
  }
  const std::size_t element_bytes = kElementTypes[*code].bytes;
  const auto count = quorb_base::limits::checked_mul(rows, columns);
  const auto bytes = count ? quorb_base::limits::checked_mul(*count, element_bytes) : std::nullopt;
  if (!bytes) return std::unexpected(std::string(key) + " is too large");
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const auto block, element_block_bytes(e, *bytes),
      [key](const XisfError& error) { return std::string(key) + ": " + error.message(); });
  PropertyArray out;
  out.rows = rows;
  out.columns = columns;
  const auto& data = block.first;
  out.values.reserve(static_cast<std::size_t>(*count));
  // Only whole elements are decoded; a trailing partial element is never read.
  for (std::size_t i = 0; i + element_bytes <= data.size(); i += element_bytes)
    out.values.push_back(element_value(*code, data.data() + i, block.second));
  return out;
}

std::expected<std::optional<std::vector<double>>, Message> Properties::vector(
    std::string_view key, std::optional<std::uint64_t> length) const {
  QUORB_ASSIGN_OR_RETURN(auto a, array(key));
  if (!a) return std::nullopt;
  // Requires a single column, so a 2×2 matrix passed where a vector is expected fails; the length
  // check is applied only when a length is given.
  if (a->columns != 1 || (length && a->rows != *length))
    return std::unexpected(std::string(key) + " has an inconsistent length");
  return std::move(a->values);
}

std::expected<std::optional<PropertyArray>, Message> Properties::matrix(
    std::string_view key, std::uint64_t columns, std::optional<std::uint64_t> rows) const {
  QUORB_ASSIGN_OR_RETURN(auto a, array(key));
  if (!a) return std::nullopt;
  // Columns must match exactly, while the row count is checked only when given.
  if (a->columns != columns || (rows && a->rows != *rows))
    return std::unexpected(std::string(key) + " has inconsistent dimensions");
  return a;
}

namespace {

struct Projection {
  std::string_view name;
  ProjectionKind kind;
  double native_latitude;
};
// native_latitude is the second coordinate of the default reference_native used when
// ReferenceNativeCoordinates is absent: 90 for the first four systems and 0 for the last three.
constexpr Projection kProjections[] = {
    {"Gnomonic", ProjectionKind::kGnomonic, 90},
    {"Stereographic", ProjectionKind::kStereographic, 90},
    {"ZenithalEqualArea", ProjectionKind::kZenithalEqualArea, 90},
    {"Orthographic", ProjectionKind::kOrthographic, 90},
    {"PlateCarree", ProjectionKind::kPlateCarree, 0},
    {"Mercator", ProjectionKind::kMercator, 0},
    {"HammerAitoff", ProjectionKind::kHammerAitoff, 0}};

// Reads layer 1. Every required item missing or malformed returns an error, which from_properties
// turns into a fatal malformed error. The system name is trimmed and compared case-sensitively, so
// "gnomonic" is rejected.
std::expected<void, Message> read_projection(const Properties& p, AstrometricSolution& s) {
  QUORB_ASSIGN_OR_RETURN(auto system_text, p.text("ProjectionSystem"));
  QUORB_ASSIGN_OR_RETURN(const std::string system,
                         Properties::required("ProjectionSystem", std::move(system_text)));
  const Projection* projection = nullptr;
  for (const auto& candidate : kProjections)
    if (trim(system) == candidate.name) projection = &candidate;
  if (!projection) return std::unexpected("unrecognized projection system " + debug_quoted(system));
  s.projection_kind = projection->kind;
  QUORB_ASSIGN_OR_RETURN(auto linear, p.matrix("LinearTransformationMatrix", 2, 2));
  QUORB_ASSIGN_OR_RETURN(const PropertyArray m,
                         Properties::required("LinearTransformationMatrix", std::move(linear)));
  // The 2×2 check in matrix() guarantees the shape; the four values are copied row by row.
  std::copy_n(m.values.begin(), 4, s.linear_transformation.begin());
  const auto pair_of = [](const std::vector<double>& v) { return std::array{v[0], v[1]}; };
  QUORB_ASSIGN_OR_RETURN(auto celestial, p.vector("ReferenceCelestialCoordinates", 2));
  QUORB_ASSIGN_OR_RETURN(
      const auto c, Properties::required("ReferenceCelestialCoordinates", std::move(celestial)));
  s.reference_celestial = pair_of(c);
  QUORB_ASSIGN_OR_RETURN(auto image, p.vector("ReferenceImageCoordinates", 2));
  QUORB_ASSIGN_OR_RETURN(const auto i,
                         Properties::required("ReferenceImageCoordinates", std::move(image)));
  s.reference_image = pair_of(i);
  QUORB_ASSIGN_OR_RETURN(const auto native, p.vector("ReferenceNativeCoordinates", 2));
  s.reference_native = native ? pair_of(*native) : std::array{0.0, projection->native_latitude};
  // Read with array() and checked by hand as two rows and one column, so the error text matches
  // the one vector() would give.
  QUORB_ASSIGN_OR_RETURN(const auto pole, p.array("CelestialPoleNativeCoordinates"));
  if (pole) {
    if (pole->columns != 1 || pole->rows != 2)
      return std::unexpected(
          std::string("CelestialPoleNativeCoordinates has an inconsistent length"));
    s.celestial_pole_native = pair_of(pole->values);
  }
  QUORB_ASSIGN_OR_RETURN(const auto system_name, p.text("CelestialReferenceSystem"));
  // The default "ICRS" is replaced only when the property exists; a whitespace-only value trims to
  // an empty string.
  if (system_name) s.reference_system = std::string(trim(*system_name));
  return {};
}

// Reads layer 2. Failures become warnings and leave projective empty instead of failing the
// solution; the two directions are kept only together. Each `return s.warnings.push_back(...)` is
// a void return.
void read_projective(const Properties& p, AstrometricSolution& s) {
  const auto to_array = [](const PropertyArray& a) {
    std::array<double, 9> r{};
    std::copy_n(a.values.begin(), 9, r.begin());
    return r;
  };
  auto forward = p.matrix("ProjectiveTransformation:ImageToProjection", 3, 3);
  if (!forward) return s.warnings.push_back("layer 2: " + forward.error());
  auto backward = p.matrix("ProjectiveTransformation:ProjectionToImage", 3, 3);
  if (!backward) return s.warnings.push_back("layer 2: " + backward.error());
  if (!*forward && !*backward) return;
  if (!*forward || !*backward)
    return s.warnings.push_back(
        "layer 2: only one direction of the projective transformation is present");
  s.projective = std::pair{to_array(**forward), to_array(**backward)};
}

// Reads layer 3. The presence of a direction is detected by key prefix. Both models are parsed
// before layer 2 is checked, so a model error is reported instead of the missing-layer warning.
// This must run after read_projective.
void read_distortion(const Properties& p, AstrometricSolution& s) {
  constexpr std::string_view kForward = "DistortionModel:ImageToProjection:";
  constexpr std::string_view kBackward = "DistortionModel:ProjectionToImage:";
  const bool has_forward = p.has_prefix(kForward), has_backward = p.has_prefix(kBackward);
  if (!has_forward && !has_backward) return;
  if (!has_forward || !has_backward)
    return s.warnings.push_back("layer 3: only one direction of the distortion model is present");
  auto forward = distortion_model(p, kForward);
  if (!forward) return s.warnings.push_back("layer 3: " + forward.error());
  auto backward = distortion_model(p, kBackward);
  if (!backward) return s.warnings.push_back("layer 3: " + backward.error());
  if (!s.projective) return s.warnings.push_back("layer 3: layer 2 is unavailable");
  s.distortion = Distortion{std::move(*forward), std::move(*backward)};
}

// Reads layer 4. Each item is read on its own, and a failure adds a warning and leaves that field
// empty. Texts are stored untrimmed.
void read_provenance(const Properties& p, AstrometricSolution& s) {
  Provenance& out = s.provenance;
  const auto points =
      [&](std::string_view key) -> std::optional<std::vector<std::pair<double, double>>> {
    auto a = p.array(key);
    if (!a) {
      s.warnings.push_back("layer 4: " + a.error());
      return std::nullopt;
    }
    if (!*a) return std::nullopt;
    if ((*a)->columns != 2) {
      s.warnings.push_back("layer 4: " + std::string(key) + " has inconsistent dimensions");
      return std::nullopt;
    }
    return pairs((*a)->values);
  };
  out.celestial_points = points("ControlPoints:Celestial");
  out.image_points = points("ControlPoints:Image");
  // Two lists of unequal length cannot be paired, so both are dropped.
  if (out.celestial_points && out.image_points &&
      out.celestial_points->size() != out.image_points->size()) {
    s.warnings.push_back("layer 4: control point lists differ in length");
    out.celestial_points.reset();
    out.image_points.reset();
  }
  if (auto w = p.vector("Weights", std::nullopt))
    out.weights = std::move(*w);
  else
    s.warnings.push_back("layer 4: " + w.error());
  if (auto r = p.vector("ControlPoints:Rejected", std::nullopt)) {
    if (*r) {
      std::vector<std::int64_t> ints;
      // saturating_cast turns 2.7 into 2, −2.7 into −2, NaN into 0 and 1e30 into INT64_MAX.
      for (const double v : **r) ints.push_back(quorb_base::saturating_cast<std::int64_t>(v));
      out.rejected = std::move(ints);
    }
  } else {
    s.warnings.push_back("layer 4: " + r.error());
  }
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"Catalog", &out.catalog},
      {"CreationTime", &out.creation_time},
      {"CreatorApplication", &out.creator_application},
      {"CreatorModule", &out.creator_module},
      {"CreatorOS", &out.creator_os}};
  for (const auto& [key, field] : texts) {
    if (auto t = p.text(key))
      *field = std::move(*t);
    else
      s.warnings.push_back("layer 4: " + t.error());
  }
}

}  // namespace

std::expected<std::optional<AstrometricSolution>, XisfError> AstrometricSolution::from_properties(
    std::span<const XisfElement> elements) {
  const Properties p = Properties::create(elements);
  // Without any "AstrometricSolution:" property there is no solution, which is not an error.
  if (p.empty()) return std::nullopt;
  QUORB_ASSIGN_OR_RETURN_MAPPED(const std::optional<std::string> version_text, p.text("Version"),
                                XisfError::malformed);
  if (!version_text)
    return std::unexpected(XisfError::malformed("astrometric solution has no Version"));
  const std::string_view v = trim(*version_text);
  // Only the first dot splits the version, so "1.0.1" leaves "0.1" as the minor and fails, and "1"
  // has no dot and fails. Any major other than 1 is reported as unsupported rather than malformed.
  const auto dot = v.find('.');
  const auto major =
      dot == std::string_view::npos ? std::nullopt : parse_u32_plain(v.substr(0, dot));
  const auto minor =
      dot == std::string_view::npos ? std::nullopt : parse_u32_plain(v.substr(dot + 1));
  if (!major || !minor)
    return std::unexpected(XisfError::malformed("invalid astrometric solution version " +
                                                debug_quoted(*version_text)));
  if (*major != 1)
    return std::unexpected(XisfError::unsupported(
        "astrometric solution version " + std::to_string(*major) + "." + std::to_string(*minor)));
  AstrometricSolution s;
  s.version = {1, *minor};
  QUORB_TRY_MAPPED(read_projection(p, s), [](const Message& text) {
    return XisfError::malformed("astrometric solution layer 1: " + text);
  });
  // Layer 2 must be read before layer 3, because read_distortion drops the distortion when
  // projective is empty.
  read_projective(p, s);
  read_distortion(p, s);
  read_provenance(p, s);
  return s;
}

}  // namespace quorb_xisf
