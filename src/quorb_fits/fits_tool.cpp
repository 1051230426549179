// Test-only command-line tool over the FITS reader and writer, for the oracle tests and the
// read benchmark:
//   quorb_fits_tool dump FILE OUT.f32     image facts and cards as JSON; physical values to OUT
//   quorb_fits_tool write SPEC.json SAMPLES.f32 OUT.fits   write a float image
//   quorb_fits_tool time FILE REPEATS     best time of read + physical conversion, as JSON
//   quorb_fits_tool dump-physical FILE OUT.f32   the same as dump through read_physical_path
//                                         (planes interleaved; "direct" tells which way it read)
//   quorb_fits_tool time-physical FILE REPEATS   best time of read_physical_path, as JSON
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "quorb_fits/hdu.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/tool_json.hpp"
#include "quorb_fits/writer.hpp"

namespace {

using nlohmann::json;
using quorb_fits::FitsError;
using quorb_fits::HeaderValue;
using quorb_fits::value_json;

// Indexes by the enum's underlying value, so these five names must stay in SampleStorage
// declaration order.
const char* storage_name(quorb_fits::SampleStorage s) {
  static const char* names[] = {"U8", "U16", "I32", "F32", "F64"};
  return names[static_cast<int>(s)];
}

// Unknown kinds become raw cards taken from the string. Floats arrive as strings and go through
// strtod, so text that is not a number yields 0.
HeaderValue value_from_json(const std::string& kind, const json& v) {
  if (kind == "logical") return HeaderValue::logical(v.get<bool>());
  if (kind == "integer") return HeaderValue::integer(v.get<std::int64_t>());
  if (kind == "float")
    return HeaderValue::floating(std::strtod(v.get<std::string>().c_str(), nullptr));
  if (kind == "string") return HeaderValue::string(v.get<std::string>());
  return HeaderValue::raw(v.get<std::string>());
}

// "kind" is the Kind discriminant as a number, following declaration order.
json error_json(const FitsError& e) {
  return {{"ok", false}, {"kind", static_cast<int>(e.kind())}, {"message", e.message()}};
}

// Prints one line without indentation, replacing invalid UTF-8 in card text rather than letting
// dump throw.
void print(const json& j) {
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// The header is read through a separate InputFile in an inner scope, so that file is closed before
// read_path reopens the path. Read errors print JSON and still exit 0.
int dump(const char* path, const char* out_path) {
  json result;
  {
    auto file = quorb_fits::InputFile::open(path);
    if (!file) return print(error_json(file.error())), 0;
    auto located = quorb_fits::locate_image(*file);
    if (!located) return print(error_json(located.error())), 0;
    result["history"] = located->header.history;
    result["comments"] = located->header.comments;
  }
  auto image = quorb_fits::FitsImage::read_path(path);
  if (!image) return print(error_json(image.error())), 0;
  result["ok"] = true;
  result["width"] = image->width;
  result["height"] = image->height;
  result["planes"] = image->planes;
  result["storage"] = storage_name(quorb_fits::storage_of(image->samples));
  json cards = json::array();
  for (const auto& c : image->cards) cards.push_back({c.keyword, value_json(c.value)});
  result["cards"] = cards;
  // into_physical_f32 consumes the image, so its dimensions and cards are copied into the result
  // before this call.
  const std::vector<float> values = std::move(*image).into_physical_f32();
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  print(result);
  // The JSON is printed even when writing OUT fails; only that failure gives exit 1.
  return out ? 0 : 1;
}

// The physical values of a read_physical_path result, planes interleaved, and its cards.
struct PhysicalValues {
  std::vector<float> values;
  // Points into the PhysicalRead given to physical_values, so it is valid only while that read
  // lives.
  const std::vector<quorb_fits::HeaderCard>* cards;
  std::size_t width, height, planes;
  bool direct;
};

// A direct PhysicalImage is copied as-is and already interleaved. A FitsImage is converted here,
// and only a three-plane image is reordered.
PhysicalValues physical_values(quorb_fits::PhysicalRead& read) {
  if (auto* p = std::get_if<quorb_fits::PhysicalImage>(&read))
    return {
        {p->samples.begin(), p->samples.end()}, &p->cards, p->width, p->height, p->planes, true};
  auto& image = std::get<quorb_fits::FitsImage>(read);
  PhysicalValues out{{}, &image.cards, image.width, image.height, image.planes, false};
  // The cards are copied before the image is consumed and moved back afterwards, so out.cards
  // points at live cards.
  std::vector<quorb_fits::HeaderCard> cards = image.cards;
  std::vector<float> planar = std::move(image).into_physical_f32();
  image.cards = std::move(cards);
  const std::size_t plane = out.width * out.height;
  if (out.planes != 3) {
    out.values = std::move(planar);
    return out;
  }
  out.values.resize(planar.size());
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c) out.values[i * 3 + c] = planar[c * plane + i];
  return out;
}

int dump_physical(const char* path, const char* out_path) {
  auto read = quorb_fits::read_physical_path(path);
  if (!read) return print(error_json(read.error())), 0;
  const PhysicalValues v = physical_values(*read);
  json cards = json::array();
  for (const auto& c : *v.cards) cards.push_back({c.keyword, value_json(c.value)});
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.values.data()),
            static_cast<std::streamsize>(v.values.size() * sizeof(float)));
  print({{"ok", true},
         {"width", v.width},
         {"height", v.height},
         {"planes", v.planes},
         {"direct", v.direct},
         {"cards", cards}});
  return out ? 0 : 1;
}

// Spec errors reach nlohmann's parse and get, which throw rather than return JSON.
int write(const char* spec_path, const char* samples_path, const char* out_path) {
  std::ifstream spec_in(spec_path);
  const json spec = json::parse(spec_in);
  std::ifstream samples_in(samples_path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(samples_in)),
                        std::istreambuf_iterator<char>());
  // A samples file of 10 bytes gives 2 floats, and its last 2 bytes are dropped.
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  std::vector<quorb_fits::writer::WriteHeaderCard> cards;
  for (const auto& c : spec["cards"]) {
    cards.emplace_back(c["keyword"].get<std::string>(),
                       value_from_json(c["kind"].get<std::string>(), c["value"]));
    cards.back().comment = c.value("comment", "");
  }
  const std::string layout = spec["layout"].get<std::string>();
  // Layout "mono" means one channel and anything else three; only "planar" selects planar order.
  const auto pixels =
      quorb_fits::writer::f32_pixels(samples, spec["width"].get<std::size_t>(),
                                     spec["height"].get<std::size_t>(), layout == "mono" ? 1 : 3,
                                     layout == "planar" ? quorb_base::ChannelOrder::kPlanar
                                                        : quorb_base::ChannelOrder::kInterleaved);
  const int fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return print(error_json(FitsError::io_from_errno())), 1;
  quorb_base::FdSink sink(fd);
  // A failed f32_pixels is carried into the same result, so one print covers both failures.
  auto r = pixels ? quorb_fits::writer::write_f32_image_to(sink, *pixels, cards)
                  : std::expected<void, FitsError>(std::unexpected(pixels.error()));
  ::close(fd);
  print(r ? json{{"ok", true}} : error_json(r.error()));
  // The outcome lives only in the JSON; only a failure to open OUT exits 1.
  return 0;
}

// Each timed pass covers opening, decoding and conversion, and the best pass is kept. With repeats
// 0 or less, this prints 1e300 seconds and 0 samples.
int time_reads(const char* path, int repeats) {
  double best = 1e300;
  std::size_t count = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto image = quorb_fits::FitsImage::read_path(path);
    if (!image) return print(error_json(image.error())), 1;
    const std::vector<float> values = std::move(*image).into_physical_f32();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    count = values.size();
    best = std::min(best, took.count());
  }
  print({{"ok", true}, {"seconds", best}, {"samples", count}});
  return 0;
}

int time_physical_reads(const char* path, int repeats) {
  double best = 1e300;
  std::size_t count = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto read = quorb_fits::read_physical_path(path);
    if (!read) return print(error_json(read.error())), 1;
    auto* image = std::get_if<quorb_fits::PhysicalImage>(&*read);
    // A result that was not read directly cannot be timed and exits 1.
    if (image == nullptr) return print({{"ok", false}, {"message", "not read directly"}}), 1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    count = image->samples.size();
    best = std::min(best, took.count());
  }
  print({{"ok", true}, {"seconds", best}, {"samples", count}});
  return 0;
}

}  // namespace

// Commands match only with their exact argument counts. atoi turns a non-numeric count into 0
// repeats. Any other invocation prints usage and exits 2.
int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "dump" && argc == 4) return dump(argv[2], argv[3]);
  if (command == "write" && argc == 5) return write(argv[2], argv[3], argv[4]);
  if (command == "time" && argc == 4) return time_reads(argv[2], std::atoi(argv[3]));
  if (command == "dump-physical" && argc == 4) return dump_physical(argv[2], argv[3]);
  if (command == "time-physical" && argc == 4)
    return time_physical_reads(argv[2], std::atoi(argv[3]));
  std::cerr << "usage: quorb_fits_tool dump FILE OUT.f32 | write SPEC SAMPLES OUT | time FILE N"
               " | dump-physical FILE OUT.f32 | time-physical FILE N\n";
  return 2;
}
