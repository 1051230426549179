// Image elements of an XISF header and the parse of the whole header.
#include "quorb_xisf/image_element.hpp"

#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

using internal::debug_quoted;
using internal::trim;

// Matches the word exactly, with no trimming or case folding, so " UInt16" is rejected; several
// formats also accept an alias, such as "Double" for Float64. Any other word is Unsupported.
std::expected<SampleFormat, XisfError> parse_sample_format(std::string_view t) {
  if (t == "UInt8" || t == "Byte") return SampleFormat::kUInt8;
  if (t == "UInt16" || t == "UShort") return SampleFormat::kUInt16;
  if (t == "UInt32" || t == "UInt") return SampleFormat::kUInt32;
  if (t == "UInt64") return SampleFormat::kUInt64;
  if (t == "Float32" || t == "Float") return SampleFormat::kFloat32;
  if (t == "Float64" || t == "Double") return SampleFormat::kFloat64;
  if (t == "Complex32") return SampleFormat::kComplex32;
  if (t == "Complex64") return SampleFormat::kComplex64;
  return std::unexpected(XisfError::unsupported("sample format " + debug_quoted(t)));
}

// A complex sample holds two components, so Complex32 is two 4-byte values (8 bytes) and Complex64
// two 8-byte values (16 bytes); the final return is reached only for a value outside the
// enumerators.
std::uint64_t bytes_per_sample(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::kUInt8:
      return 1;
    case SampleFormat::kUInt16:
      return 2;
    case SampleFormat::kUInt32:
    case SampleFormat::kFloat32:
      return 4;
    case SampleFormat::kUInt64:
    case SampleFormat::kFloat64:
    case SampleFormat::kComplex32:
      return 8;
    case SampleFormat::kComplex64:
      return 16;
  }
  return 1;
}

namespace metadata {

// Makes one pass over the root's direct children: Property children of every Metadata element are
// cloned in document order, Image elements are left to parse_xml, and any other child is kept only
// if it has no uid attribute.
UnitMetadata UnitMetadata::from_root(const XisfElement& root) {
  UnitMetadata unit;
  for (const auto& child : root.children) {
    const std::string_view local = child.local_name();
    if (local == "Metadata") {
      for (const auto& p : child.children)
        if (p.local_name() == "Property") unit.properties.push_back(p.clone());
    } else if (local != "Image" && !child.attribute("uid")) {
      unit.elements.push_back(child.clone());
    }
  }
  // Drops the id, namespace, version and schema-location attributes; every other root attribute is
  // copied as written.
  for (const auto& [key, value] : root.attributes)
    if (key != "id" && key != "xmlns" && key != "version" && key != "xmlns:xsi" &&
        key != "xsi:schemaLocation")
      unit.attributes.emplace(key, value);
  return unit;
}

}  // namespace metadata

// Visits the descendants of `element`, not `element` itself, in pre-order with an explicit stack
// instead of recursion; emplace keeps an existing key, so the first uid met in document order wins
// and later duplicates are ignored.
void collect_uids(const XisfElement& element, UidIndex& index) {
  // Explicit stack: pre-order, children in document order.
  std::vector<const XisfElement*> pending;
  // Children are pushed last to first so the first child is on top and is visited first.
  for (auto it = element.children.rbegin(); it != element.children.rend(); ++it)
    pending.push_back(&*it);
  while (!pending.empty()) {
    const XisfElement* e = pending.back();
    pending.pop_back();
    // A Reference element's own uid is never indexed, so a lookup never yields a Reference; the
    // trimmed uid is the key.
    if (e->local_name() != "Reference")
      if (const std::string* uid = e->attribute("uid")) index.emplace(std::string(trim(*uid)), e);
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) pending.push_back(&*it);
  }
}

namespace {

// Copies the children, replacing each Reference with a clone of the element its trimmed ref names;
// the clone's own Reference children are not resolved again. One unknown ref fails the whole image
// as Malformed.
std::expected<std::vector<XisfElement>, XisfError> resolve_children(const XisfElement& element,
                                                                    const UidIndex& uids) {
  std::vector<XisfElement> out;
  out.reserve(element.children.size());
  for (const auto& child : element.children) {
    if (child.local_name() != "Reference") {
      out.push_back(child.clone());
      continue;
    }
    const std::string* ref = child.attribute("ref");
    const std::string_view key = ref ? trim(*ref) : std::string_view();
    const auto it = uids.find(key);
    if (it == uids.end())
      return std::unexpected(
          XisfError::malformed("Reference to undefined element " + debug_quoted(key)));
    out.push_back(it->second->clone());
  }
  return out;
}

// Splits "lo:hi" at the first colon and keeps it only if both halves are finite numbers with lo <
// hi; any other form yields nullopt, not an error. Example: "0:1" gives {0, 1}, while "1:1" and
// "0:1:2" give nullopt, the latter because "1:2" is not one number.
std::optional<std::pair<double, double>> read_bounds(const std::string* raw) {
  if (!raw) return std::nullopt;
  const auto colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto lo = internal::parse_f64(trim(std::string_view(*raw).substr(0, colon)));
  const auto hi = internal::parse_f64(trim(std::string_view(*raw).substr(colon + 1)));
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || !(*lo < *hi)) return std::nullopt;
  return std::pair{*lo, *hi};
}

}  // namespace

// The steps run in a fixed order: resolve references, scan the children, check geometry and sample
// count, read format and storage, check the color space, then read the data block sized from those
// values; the first failure returns.
std::expected<ParsedImage, XisfError> parse_image(const XisfElement& element, std::size_t index,
                                                  const UidIndex& uids, const BlockSource& source) {
  ParsedImage image;
  XisfImageInfo& info = image.info;
  info.index = index;
  QUORB_ASSIGN_OR_RETURN(image.children, resolve_children(element, uids));

  // Points into image.children, so it stays valid only while that vector is untouched; with
  // several Data children the last one wins.
  const XisfElement* data = nullptr;
  // Holds the last RGBWorkingSpace result, error included; whether an error counts is decided
  // later from the color space.
  std::optional<std::expected<RgbWorkingSpace, XisfError>> working_space;
  for (const auto& child : image.children) {
    const std::string_view local = child.local_name();
    if (local == "Data") {
      data = &child;
    } else if (local == "Property") {
      QUORB_ASSIGN_OR_RETURN(auto p, read_property(child));
      info.properties.push_back(std::move(p));
    } else if (local == "FITSKeyword") {
      QUORB_ASSIGN_OR_RETURN(auto card, read_fits_keyword(child));
      // An empty result drops that keyword without failing the image.
      if (card) info.fits_keywords.push_back(std::move(*card));
    } else if (local == "ColorFilterArray") {
      QUORB_ASSIGN_OR_RETURN(auto pattern, read_color_filter_array(child));
      // An empty result leaves the stored pattern as it was; a later non-empty one replaces it.
      if (pattern) info.cfa_pattern = std::move(pattern);
    } else if (local == "RGBWorkingSpace") {
      working_space = RgbWorkingSpace::parse(child);
    }
  }

  const std::string* geometry = element.attribute("geometry");
  if (!geometry) return std::unexpected(missing_attribute("Image", "geometry"));
  std::vector<std::string_view> dims;
  // Splits at every colon and keeps empty pieces, so "4:3" gives two pieces and "4:3:1:1" four,
  // both Unsupported below; the pieces reach parse_u64 untrimmed.
  for (std::size_t start = 0;;) {
    const auto at = geometry->find(':', start);
    dims.push_back(std::string_view(*geometry).substr(
        start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (dims.size() != 3)
    return std::unexpected(XisfError::unsupported("image geometry " +
                                                  internal::option_quoted(geometry) +
                                                  "; only two-dimensional images are supported"));
  QUORB_ASSIGN_OR_RETURN(info.width, parse_u64(dims[0]));
  QUORB_ASSIGN_OR_RETURN(info.height, parse_u64(dims[1]));
  QUORB_ASSIGN_OR_RETURN(info.channels, parse_u64(dims[2]));
  // Only one or three channels are accepted and a zero width or height is refused; for example
  // "4:3:2" fails here.
  if (info.width == 0 || info.height == 0 || (info.channels != 1 && info.channels != 3))
    return std::unexpected(XisfError::unsupported("image geometry " + std::to_string(info.width) +
                                                  ":" + std::to_string(info.height) + ":" +
                                                  std::to_string(info.channels)));
  // Both products are overflow-checked: 4294967296 × 4294967296 overflows 64 bits and is
  // Malformed, 50000 × 50000 = 2,500,000,000 exceeds kMaxSamples, and 40000 × 50000 =
  // 2,000,000,000 does not.
  const auto area = quorb_base::limits::checked_mul(info.width, info.height);
  const auto count = area ? quorb_base::limits::checked_mul(*area, info.channels) : std::nullopt;
  if (!count) return std::unexpected(XisfError::malformed("image dimensions overflow"));
  if (*count > quorb_base::limits::kMaxSamples)
    return std::unexpected(XisfError::malformed("implausible image dimensions"));

  const std::string* format = element.attribute("sampleFormat");
  if (!format) return std::unexpected(missing_attribute("Image", "sampleFormat"));
  QUORB_ASSIGN_OR_RETURN(info.sample_format, parse_sample_format(*format));
  // Cannot overflow, since count is at most kMaxSamples, which is below 2,500,000,000, and a
  // sample is at most 16 bytes. Example: 4:3:1 UInt16 gives 12 × 2 = 24 bytes.
  const std::uint64_t byte_length = *count * bytes_per_sample(info.sample_format);

  // Without the attribute the Planar default stays; the trimmed value is compared
  // case-sensitively, so "planar" is Malformed.
  if (const std::string* storage = element.attribute("pixelStorage")) {
    const std::string_view s = trim(*storage);
    if (s == "Normal")
      info.pixel_storage = PixelStorage::kNormal;
    else if (s != "Planar")
      return std::unexpected(
          XisfError::malformed("invalid pixel storage model " + debug_quoted(s)));
  }

  const std::string* space = element.attribute("colorSpace");
  // Absent means Gray; the name is trimmed but its case is kept, so "rgb" fails the fit check
  // below.
  info.color_space = space ? std::string(trim(*space)) : std::string("Gray");
  const bool complex = info.sample_format == SampleFormat::kComplex32 ||
                       info.sample_format == SampleFormat::kComplex64;
  // Checked before the channel fit, so a complex CIELab image gets this message rather than the
  // generic one.
  if (complex && info.color_space == "CIELab")
    return std::unexpected(
        XisfError::unsupported("complex CIELab image; complex images have no representable range"));
  // One channel must be Gray and three must be RGB or CIELab; for example 4:3:3 with no colorSpace
  // reads as Gray and fails.
  const bool fits = info.channels == 1
                        ? info.color_space == "Gray"
                        : (info.color_space == "RGB" || info.color_space == "CIELab");
  if (!fits)
    return std::unexpected(XisfError::unsupported(std::to_string(info.channels) + "-channel " +
                                                  info.color_space + " image"));
  // A parsed working space is stored for any color space, but a failed one fails the image only
  // for CIELab; for Gray or RGB the error is dropped.
  if (working_space) {
    if (*working_space)
      info.rgb_working_space = std::move(**working_space);
    else if (info.color_space == "CIELab")
      return std::unexpected(working_space->error());
  }

  // Runs after the checks above because it needs byte_length; a block of the wrong size fails
  // here, as in "data block size 0 does not match the expected 24".
  QUORB_ASSIGN_OR_RETURN(image.block,
                         parse_block(element.attributes, element.text, data, source, byte_length));
  // Invalid or absent bounds leave this empty without failing the image.
  info.bounds = read_bounds(element.attribute("bounds"));
  // id is stored as written, untrimmed, while imageType is trimmed.
  if (const std::string* id = element.attribute("id")) info.id = *id;
  if (const std::string* type = element.attribute("imageType"))
    info.image_type = std::string(trim(*type));
  // Copied from the parsed block, so the info alone describes the storage.
  info.big_endian = image.block.big_endian;
  info.location = image.block.location;
  info.compression = image.block.compression;
  image.attributes = element.attributes;
  return image;
}

// The version must be "1.0" after trimming. Uids are collected from the whole tree before any
// image is read, so a Reference may name an element anywhere in the file.
std::expected<ParsedFile, XisfError> parse_xml(std::string_view header, const BlockSource& source) {
  QUORB_ASSIGN_OR_RETURN(const XisfElement root, xml::parse_tree(header));
  const std::string* version = root.attribute("version");
  if (!version || trim(*version) != "1.0")
    return std::unexpected(
        XisfError::unsupported("XISF version " + internal::option_quoted(version)));
  UidIndex uids;
  collect_uids(root, uids);
  ParsedFile file;
  file.unit = UnitMetadata::from_root(root);
  file.source = source;
  std::size_t index = 0;
  // Each Image takes the next index whether it parses or not, and a failing one is recorded in
  // failed_images with its untrimmed id instead of ending the parse.
  for (const auto& child : root.children) {
    if (child.local_name() != "Image") continue;
    auto image = parse_image(child, index, uids, source);
    if (image) {
      file.images.push_back(std::move(*image));
    } else {
      const std::string* id = child.attribute("id");
      file.failed_images.push_back(
          {index, id ? std::optional<std::string>(*id) : std::nullopt, std::move(image).error()});
    }
    ++index;
  }
  // Fails only when the root has no Image children; a file whose every image failed still returns,
  // with images empty.
  if (index == 0) return std::unexpected(XisfError::malformed("file contains no images"));
  return file;
}

}  // namespace quorb_xisf
