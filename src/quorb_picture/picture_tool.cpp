// Test-only tool: decodes pictures, reads RGB float rasters and encodes 16-bit pictures, with
// JSON on standard output and raw native-order samples in files, for the pytest oracle tests.
//
//   quorb_picture_tool decode PATH OUT        open_raster
//   quorb_picture_tool rgb PATH OUT           read_rgb_f32
//   quorb_picture_tool encode png|tiff W H C IN OUT
//   quorb_picture_tool save PATH W H mono|interleaved|planar IN OPTIONS_JSON   save_f32
//   quorb_picture_tool exif PATH              the EXIF reader's status, errors and field count
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorb_image_io/raster.hpp"
#include "quorb_image_io/save.hpp"
#include "quorb_picture/codec.hpp"
#include "quorb_picture/exif.hpp"

namespace {

using nlohmann::json;

// Writes the vector's bytes exactly as they sit in memory, with no header, so the file holds
// native-order samples whose width follows T; the stream is a temporary and closes at the end of
// the statement.
template <typename T>
void write_raw(const std::string& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(T)));
}

// Prints one JSON line with the error's message and `cause.index()` as a numeric kind, and returns
// 1, which main passes on as the exit status.
int fail(const quorb_image_io::Error& e) {
  std::cout << json{{"error", e.cause_message()}, {"cause", e.cause.index()}}.dump() << "\n";
  return 1;
}

// On success prints one JSON line and exits 0. The samples go raw to `out`, and the stored width
// and height are reported beside the width and height.
int decode(const std::string& path, const std::string& out) {
  const auto r = quorb_image_io::open_raster(path);
  if (!r) return fail(r.error());
  // std::visit dispatches on whichever sample vector the image holds, so the element width of the
  // written file follows the pixel type.
  std::visit([&](const auto& v) { write_raw(out, v); }, r->image.samples());
  // `layout` is the pixel type's enum value as an int, so the tests read it against that enum's
  // order.
  std::cout << json{{"width", r->width},
                    {"height", r->height},
                    {"stored_width", r->stored_width},
                    {"stored_height", r->stored_height},
                    {"exif_orientation", r->exif_orientation},
                    {"layout", static_cast<int>(r->image.pixel_type())},
                    {"convention", std::string(r->coordinate_convention)}}
                   .dump()
            << "\n";
  return 0;
}

// Same shape as decode: raw float samples go to `out` and width and height go out as JSON;
// failures exit 1 through fail.
int rgb(const std::string& path, const std::string& out) {
  const auto r = quorb_image_io::read_rgb_f32(path);
  if (!r) return fail(r.error());
  write_raw(out, r->samples);
  std::cout << json{{"width", r->width}, {"height", r->height}}.dump() << "\n";
  return 0;
}

// Reads IN whole as native-order 16-bit samples and writes the picture to OUT, created or
// truncated with mode 0644; any kind other than "png" selects TIFF. Exits 2 when OUT cannot be
// opened, 1 with the codec message on failure, and 0 printing "{}".
int encode(const std::string& kind, std::uint32_t w, std::uint32_t h, std::uint32_t c,
           const std::string& in, const std::string& out) {
  std::ifstream f(in, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(samples.data()));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  // Neither encoder closes the caller's `fd`, so it is closed here once the result is known.
  const auto r = kind == "png" ? quorb_picture::encode_png16(fd, w, h, c, samples)
                               : quorb_picture::encode_tiff16(fd, w, h, c, samples);
  ::close(fd);
  if (!r) {
    std::cout << json{{"error", r.error().message()}}.dump() << "\n";
    return 1;
  }
  std::cout << "{}\n";
  return 0;
}

// Turns a card's {"type", "value"} object into a header value. Any type other than the four named
// falls back to a string, whose value must then be a JSON string or nlohmann's `get` throws.
quorb_fits::HeaderValue card_value(const json& v) {
  const std::string type = v.at("type");
  if (type == "logical") return quorb_fits::HeaderValue::logical(v.at("value").get<bool>());
  if (type == "integer") return quorb_fits::HeaderValue::integer(v.at("value").get<std::int64_t>());
  if (type == "float") return quorb_fits::HeaderValue::floating(v.at("value").get<double>());
  if (type == "raw") return quorb_fits::HeaderValue::raw(v.at("value").get<std::string>());
  return quorb_fits::HeaderValue::string(v.at("value").get<std::string>());
}

// Arguments by position: a[1] the target path, a[2] and a[3] width and height, a[4] the layout,
// a[5] the raw native-order float file, a[6] the options as JSON text. "mono" gives one channel
// and the others three; only "planar" picks planar order.
int save(const std::vector<std::string>& a) {
  std::ifstream f(a[5], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4);
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(samples.data()));
  const json o = json::parse(a[6]);
  quorb_image_io::SaveOptions options;
  // "bounds" must be an array whose first two elements are numbers.
  if (o.contains("bounds"))
    options.bounds = std::pair{o["bounds"][0].get<double>(), o["bounds"][1].get<double>()};
  options.add_roworder = o.value("add_roworder", false);
  if (o.contains("format")) {
    const std::string fmt = o["format"];
    // Any format name other than the four listed, a misspelling included, selects XISF.
    options.format = fmt == "png"    ? quorb_image_io::Format::kPng
                     : fmt == "jpeg" ? quorb_image_io::Format::kJpeg
                     : fmt == "tiff" ? quorb_image_io::Format::kTiff
                     : fmt == "fits" ? quorb_image_io::Format::kFits
                                     : quorb_image_io::Format::kXisf;
  }
  // Each card needs "keyword"; "comment" defaults to empty.
  for (const json& c : o.value("cards", json::array()))
    options.cards.push_back(quorb_fits::writer::WriteHeaderCard(c.at("keyword"), card_value(c))
                                .with_comment(c.value("comment", "")));
  const auto pixels = quorb_image_io::pixels_to_save(
      a[1], samples, std::stoul(a[2]), std::stoul(a[3]), a[4] == "mono" ? 1 : 3,
      a[4] == "planar" ? quorb_base::ChannelOrder::kPlanar
                       : quorb_base::ChannelOrder::kInterleaved);
  if (!pixels) return fail(pixels.error());
  const auto r = quorb_image_io::save_f32(a[1], *pixels, options);
  if (!r) return fail(r.error());
  std::cout << "{}\n";
  return 0;
}

// Exits 2 only when the file cannot be opened; problems the reader finds come back through status
// and errors with exit 0. The file is closed before printing because the result no longer needs
// it.
int exif(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return 2;
  const auto r = quorb_picture::exif::read_from_file(file);
  std::fclose(file);
  std::cout << json{{"status", static_cast<int>(r.status)},
                    {"errors", r.errors},
                    {"fields", r.exif.fields().size()}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace

// Dispatches on the command word together with the exact argument count; anything else prints
// usage to standard error and exits 2. Numeric arguments go through std::stoul, which throws on
// text that is not a number.
int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "decode") return decode(a[1], a[2]);
  if (a.size() == 3 && a[0] == "rgb") return rgb(a[1], a[2]);
  if (a.size() == 7 && a[0] == "encode")
    return encode(a[1], static_cast<std::uint32_t>(std::stoul(a[2])),
                  static_cast<std::uint32_t>(std::stoul(a[3])),
                  static_cast<std::uint32_t>(std::stoul(a[4])), a[5], a[6]);
  if (a.size() == 7 && a[0] == "save") return save(a);
  if (a.size() == 2 && a[0] == "exif") return exif(a[1]);
  std::cerr << "usage: quorb_picture_tool decode|rgb|encode|save|exif ...\n";
  return 2;
}
