// The XISF reader's entry point: header recognition, image choice, pixels, cards and metadata.
#include "quorb_xisf/reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "quorb_base/expected.hpp"
#include "quorb_base/file_kind.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/internal/block_reader.hpp"
#include "quorb_xisf/internal/file.hpp"
#include "quorb_xisf/internal/text.hpp"
#include "quorb_xisf/pixels.hpp"

namespace quorb_xisf {

using quorb_fits::HeaderCard;
using quorb_fits::HeaderValue;

namespace {

// 2^24 bytes (16 MiB) caps both the length field of a monolithic header and the whole size of a
// .xish header file.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{1} << 24;

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  return quorb_base::name_extension(path);
}

// Accepts only a four-character extension that is valid UTF-8, then compares ignoring ASCII case,
// so "XISH" matches "xish".
bool has_extension(const std::filesystem::path& path, std::string_view ext) {
  const auto e = path_extension(path);
  if (!e || e->size() != 4 || !quorb_base::is_valid_utf8(*e)) return false;
  return internal::iequals_ascii(*e, ext);
}

namespace {

// Returns the first property whose id matches exactly, or null when none does.
const XisfProperty* find_property(const XisfImageInfo& info, std::string_view id) {
  for (const auto& p : info.properties)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

void add_structural_headers(std::vector<HeaderCard>& cards, const XisfImageInfo& info) {
  // A keyword already present is never replaced, so cards the file itself carries win over the
  // ones derived here.
  const auto add = [&](std::string keyword, HeaderValue value) {
    for (const auto& c : cards)
      if (c.keyword == keyword) return;
    cards.push_back({std::move(keyword), std::move(value)});
  };
  // Indexed by SampleFormat's integer value, so the entries must follow the enumerators' order;
  // the last two entries give BITPIX 0.
  static constexpr std::int64_t kBitpix[] = {8, 16, 32, 64, -32, -64, 0, 0};
  add("BITPIX", HeaderValue::integer(kBitpix[static_cast<int>(info.sample_format)]));
  // Only a three-channel image gets a third axis; any other channel count is written as two axes.
  add("NAXIS", HeaderValue::integer(info.channels == 3 ? 3 : 2));
  add("NAXIS1", HeaderValue::integer(static_cast<std::int64_t>(info.width)));
  add("NAXIS2", HeaderValue::integer(static_cast<std::int64_t>(info.height)));
  if (info.channels == 3) add("NAXIS3", HeaderValue::integer(3));
  if (info.image_type) add("IMAGETYP", HeaderValue::string(*info.image_type));
  if (info.cfa_pattern) add("BAYERPAT", HeaderValue::string(*info.cfa_pattern));
  const auto text = [&](const char* keyword, std::string_view id) {
    const XisfProperty* p = find_property(info, id);
    if (p && p->value) add(keyword, HeaderValue::string(*p->value));
  };
  const auto number = [&](const char* keyword, std::string_view id) {
    const XisfProperty* p = find_property(info, id);
    if (!p || !p->value) return;
    // The property text is trimmed and parsed; text that does not parse, or a value that is not
    // finite, adds no card.
    const auto v = internal::parse_f64(internal::trim(*p->value));
    if (v && std::isfinite(*v)) add(keyword, HeaderValue::floating(*v));
  };
  text("OBJECT", "Observation:Object:Name");
  text("INSTRUME", "Instrument:Camera:Name");
  text("TELESCOP", "Instrument:Telescope:Name");
  text("DATE-BEG", "Observation:Time:Start");
  text("DATE-END", "Observation:Time:End");
  // DATE-OBS comes from the same start time as DATE-BEG.
  text("DATE-OBS", "Observation:Time:Start");
  number("RA", "Observation:Center:RA");
  number("DEC", "Observation:Center:Dec");
  number("SITELAT", "Observation:Location:Latitude");
  number("SITELONG", "Observation:Location:Longitude");
  number("ALT-OBS", "Observation:Location:Elevation");
}

namespace {

// Reads the stored bytes of every block an element and its descendants name in a file.
std::expected<void, XisfError> load_element_blocks(XisfElement& element, const BlockSource& source,
                                                   const internal::File& unit) {
  // Only a location starting with attachment:, url( or path( names a block to load; elements with
  // any other location, or none, are left as they are.
  if (const std::string* raw = element.attribute("location")) {
    const std::string_view l = internal::trim(*raw);
    if (l.starts_with("attachment:") || l.starts_with("url(") || l.starts_with("path(")) {
      QUORB_ASSIGN_OR_RETURN(const DataBlock block,
                             parse_block(element.attributes, {}, nullptr, source, std::nullopt));
      const std::uint64_t stored = stored_size(block.location);
      // The cap is checked against the stored size before any byte is read.
      if (stored > kMaxPropertyBlockBytes)
        return std::unexpected(XisfError::malformed(
            "property data block of " + std::to_string(stored) + " bytes is too large"));
      QUORB_ASSIGN_OR_RETURN(auto opened, internal::open_block(block, &unit));
      QUORB_ASSIGN_OR_RETURN(element.loaded_block, read_block_bytes(*opened.reader, stored));
    }
  }
  // Children are loaded depth first and the first failure stops the walk, so one bad descendant
  // fails its whole top-level element.
  for (auto& child : element.children) QUORB_TRY(load_element_blocks(child, source, unit));
  return {};
}

// An element whose blocks fail is dropped rather than kept half-loaded, and a warning "id:
// message" is added, with the element name when there is no id.
void load_blocks(std::vector<XisfElement>& elements, std::vector<std::string>& warnings,
                 const BlockSource& source, const internal::File& unit) {
  std::vector<XisfElement> kept;
  kept.reserve(elements.size());
  for (auto& element : elements) {
    auto loaded = load_element_blocks(element, source, unit);
    if (loaded) {
      kept.push_back(std::move(element));
    } else {
      const std::string* id = element.attribute("id");
      warnings.push_back((id ? *id : element.name) + ": " + loaded.error().message());
    }
  }
  elements = std::move(kept);
}

XisfMetadata collect_metadata(const ParsedImage& image, const ParsedFile& file,
                              const internal::File& unit) {
  // These attributes describe pixel storage already used for decoding, so they are kept out of the
  // image's own attributes.
  static constexpr std::array<std::string_view, 10> kPixelAttributes = {
      "bounds",   "byteOrder", "checksum",     "colorSpace",   "compression",
      "geometry", "location",  "pixelStorage", "sampleFormat", "subblocks"};
  XisfMetadata m;
  for (const auto& [key, value] : image.attributes)
    if (std::find(kPixelAttributes.begin(), kPixelAttributes.end(), key) == kPixelAttributes.end())
      m.image_attributes.emplace(key, value);
  m.unit_attributes = file.unit.attributes;
  // The Data child is left out; the others are cloned, so the blocks loaded later go into the
  // copies and not into the parsed file.
  for (const auto& child : image.children)
    if (child.local_name() != "Data") m.image_elements.push_back(child.clone());
  // Each group is loaded on its own, so a failure drops an element only from its own group.
  load_blocks(m.image_elements, m.warnings, file.source, unit);
  m.unit_properties = file.unit.properties;
  load_blocks(m.unit_properties, m.warnings, file.source, unit);
  m.unit_elements = file.unit.elements;
  load_blocks(m.unit_elements, m.warnings, file.source, unit);
  m.width = image.info.width;
  m.height = image.info.height;
  m.channels = image.info.channels;
  return m;
}

// Little-endian assembly: bytes 10 00 00 00 give 16.
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::expected<std::string, XisfError> read_header_bytes(const internal::File& file,
                                                        std::uint64_t offset, std::uint64_t size) {
  std::string header(static_cast<std::size_t>(size), '\0');
  QUORB_ASSIGN_OR_RETURN(
      const std::size_t got,
      file.read_at(offset,
                   std::span(reinterpret_cast<std::uint8_t*>(header.data()), header.size())));
  // A short read is an error, never a partial header handed to the XML parser.
  if (got < size) return std::unexpected(XisfError::malformed("XML header runs past EOF"));
  return header;
}

std::expected<ParsedFile, XisfError> parse_unit(const std::filesystem::path& path,
                                                const internal::File& file) {
  // A monolithic file opens with 16 bytes: the 8-byte signature, a 4-byte little-endian header
  // length and 4 reserved bytes that must be zero.
  std::array<std::uint8_t, 16> head{};
  QUORB_ASSIGN_OR_RETURN(const std::size_t got, file.read_at(0, head));
  if (got < 16) return std::unexpected(XisfError::not_xisf());
  if (std::memcmp(head.data(), "XISF0100", 8) == 0) {
    const std::uint32_t length = le32(head.data() + 8);
    if (le32(head.data() + 12) != 0)
      return std::unexpected(XisfError::malformed("reserved preamble field is not zero"));
    if (length == 0 || length > kMaxHeaderBytes)
      return std::unexpected(XisfError::malformed("XML header length " + std::to_string(length) +
                                                  " is outside the supported range"));
    if (16 + std::uint64_t{length} > file.length())
      return std::unexpected(XisfError::malformed("XML header runs past EOF"));
    QUORB_ASSIGN_OR_RETURN(const std::string header, read_header_bytes(file, 16, length));
    // With length 1000 the header occupies bytes 16 to 1015, and block data is addressed from 1016
    // up to the file length.
    return parse_xml(header, MonolithicSource{16 + std::uint64_t{length}, file.length()});
  }
  // Without the signature, an XML declaration is looked for after an optional UTF-8 byte order
  // mark and white space, all within the first 16 bytes.
  std::size_t i = 0;
  if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) i = 3;
  while (i < 16 && (head[i] == 0x09 || head[i] == 0x0A || head[i] == 0x0C || head[i] == 0x0D ||
                    head[i] == 0x20))
    ++i;
  if (i + 5 > 16 || std::memcmp(head.data() + i, "<?xml", 5) != 0)
    return std::unexpected(XisfError::not_xisf());
  if (!has_extension(path, "xish"))
    return std::unexpected(XisfError::unsupported(
        "an XML header without the XISF0100 signature is a distributed unit, which is read only "
        "from a .xish header file opened by path"));
  if (file.length() > kMaxHeaderBytes)
    return std::unexpected(XisfError::malformed("XML header file is too large"));
  QUORB_ASSIGN_OR_RETURN(const std::string header, read_header_bytes(file, 0, file.length()));
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, so the current directory stands in for it.
  if (dir.empty()) dir = ".";
  return parse_xml(header, DistributedSource{std::move(dir)});
}

}  // namespace

std::expected<XisfRead, XisfError> read_path(const std::filesystem::path& path,
                                             bool collect_metadata_flag) {
  QUORB_ASSIGN_OR_RETURN(const internal::File file, internal::File::open(path));
  QUORB_ASSIGN_OR_RETURN(const ParsedFile parsed, parse_unit(path, file));
  // A failure to parse image 0 is returned as that image's own error rather than as a missing
  // image.
  for (const auto& failed : parsed.failed_images)
    if (failed.index == 0) return std::unexpected(failed.error);
  const ParsedImage* chosen = nullptr;
  // Should several images carry index 0, the last one is chosen.
  for (const auto& image : parsed.images)
    if (image.info.index == 0) chosen = &image;
  if (!chosen) return std::unexpected(XisfError::missing_image("at zero-based index 0"));
  const XisfImageInfo& info = chosen->info;
  const DataBlock& block = chosen->block;
  if (info.sample_format == SampleFormat::kComplex32 ||
      info.sample_format == SampleFormat::kComplex64)
    return std::unexpected(XisfError::unsupported("complex samples; use read_complex_image"));

  // The checksum is verified over the stored block before decoding; the reader it used has been
  // read through, so decoding opens the block again.
  if (block.checksum) {
    QUORB_ASSIGN_OR_RETURN(auto opened, internal::open_block(block, &file));
    QUORB_TRY(verify_checksum(*block.checksum, *opened.reader));
  }
  quorb_fits::FitsSamples samples;
  {
    QUORB_ASSIGN_OR_RETURN(auto opened, internal::open_block(block, &file));
    if (!block.compression) {
      QUORB_ASSIGN_OR_RETURN(samples, decode_reader(*opened.reader, info));
    } else {
      QUORB_ASSIGN_OR_RETURN(const Bytes bytes,
                             decompress(*opened.reader, block, *block.compression));
      // When the shuffle item size equals the sample size, decode_shuffled gathers bytes block by
      // block; any other item size unshuffles the whole buffer first and then decodes it plainly.
      const auto item = block.compression->shuffle_item_size;
      if (item && *item == bytes_per_sample(info.sample_format)) {
        QUORB_ASSIGN_OR_RETURN(samples, decode_shuffled(bytes, info));
      } else if (item) {
        QUORB_ASSIGN_OR_RETURN(samples, decode_bytes(unshuffle(bytes, *item), info));
      } else {
        QUORB_ASSIGN_OR_RETURN(samples, decode_bytes(bytes, info));
      }
    }
  }
  // Normal storage interleaves channels, and this must come before the CIELab conversion, which
  // reads L, a and b as planes.
  if (info.pixel_storage == PixelStorage::kNormal) planar_from_normal(samples, info.channels);
  if (info.color_space == "CIELab") QUORB_TRY(rgb_from_lab(samples, info));

  XisfRead result;
  result.image.samples = std::move(samples);
  // The file's own FITS keywords go in first, so add_structural_headers only fills the keywords
  // they lack.
  result.image.cards = info.fits_keywords;
  add_structural_headers(result.image.cards, info);
  result.image.width = static_cast<std::size_t>(info.width);
  result.image.height = static_cast<std::size_t>(info.height);
  result.image.planes = static_cast<std::size_t>(info.channels);
  // Metadata is built only on request, since it reads property blocks from the file.
  if (collect_metadata_flag) result.metadata = collect_metadata(*chosen, parsed, file);
  result.info = info;
  return result;
}

}  // namespace quorb_xisf
