// Test-only command-line tool over frame drawing, for the NumPy oracle tests, the reference
// frames and the benchmark:
//   quorb_parallax_render_tool frame JOB.json
// JOB: {"far": [raw f32 RGB path, width, height], "far_depth": D, "focal": c,
//       "star_depth": d (default D), "sprites": [[raw f32 path, w, h, left, top, x, y, pc], ...],
//       "shot": {"width", "height", "focus": [x, y], "dolly", "pan", "zoom", "zoom_end",
//                "roll": [first, last] (radians), "frames", "start_whole", "linear", "high"},
//       "frame": index, "canvas": raw f32 path or null, "rgb": raw u8 path or null,
//       "repeat": n}
// Writes the linear canvas and/or the display bytes; prints {"seconds": fastest frame time}.
//   quorb_parallax_render_tool tour JOB.json
// JOB: {"catalog": path, "crval": [ra, dec], "crpix": [x, y] (0-based), "cd": [[..], [..]],
//       "width", "height", "frame": [w, h], "targets": n or null, "hold", "motion"}
// Prints the planned tour {"stops": [{"focus", "name", "title", "hold", ...}], "focus_name",
// "focus"} or {"error": message}.
//   quorb_parallax_render_tool text JOB.json
// JOB: {"text", "size", "repeat"}: draws the text with the regular face into a fresh mask of its
// box, `repeat` times; prints {"seconds": fastest draw, "width": pen travel}.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorb_draw/fonts.hpp"
#include "quorb_parallax/render/draw.hpp"
#include "quorb_parallax/tour/plan.hpp"

namespace {

using nlohmann::json;
using quorb_parallax::LightImage;
using quorb_parallax::Rgb;

LightImage read_light(const std::string& path, std::uint64_t w, std::uint64_t h) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LightImage img;
  img.width = w;
  img.height = h;
  if (bytes.size() != w * h * sizeof(Rgb)) throw std::runtime_error("wrong raw size: " + path);
  img.pixels.resize(w * h);
  std::memcpy(img.pixels.data(), bytes.data(), bytes.size());
  return img;
}

void write(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

int frame(const json& job) {
  namespace scene = quorb_parallax::scene;
  namespace render = quorb_parallax::render;
  scene::Scene s;
  const auto& far = job.at("far");
  LightImage far_img = read_light(far.at(0), far.at(1), far.at(2));
  s.second_layer.levels.push_back(
      LightImage{std::vector<Rgb>(far_img.pixels.size(), Rgb{}), far_img.width, far_img.height});
  s.far_field = quorb_parallax::Pyramid::create(std::move(far_img));
  s.far_depth = job.at("far_depth");
  s.focal = job.at("focal");
  s.star_depth = job.value("star_depth", s.far_depth);
  s.far_star_depth = s.far_depth;
  s.obscured_depth = s.far_depth;
  auto sprites = std::make_shared<std::vector<scene::Sprite>>();
  for (const auto& j : job.value("sprites", json::array())) {
    scene::Sprite sp;
    sp.light = read_light(j.at(0), j.at(1), j.at(2));
    sp.left = j.at(3);
    sp.top = j.at(4);
    sp.x = j.at(5);
    sp.y = j.at(6);
    sp.distance = j.at(7);
    sprites->push_back(std::move(sp));
  }
  s.sprites = sprites;
  const json& o = job.at("shot");
  render::Shot shot;
  shot.width = o.at("width");
  shot.height = o.at("height");
  shot.focus = {o.at("focus").at(0), o.at("focus").at(1)};
  shot.dolly = o.value("dolly", 0.0);
  shot.pan = o.value("pan", 0.0);
  shot.zoom = o.value("zoom", 1.0);
  shot.zoom_end = o.value("zoom_end", 1.0);
  if (o.contains("roll")) {
    shot.roll_first = o["roll"].at(0);
    shot.roll_last = o["roll"].at(1);
  }
  shot.frames = o.value("frames", 2);
  shot.start_whole = o.value("start_whole", false);
  shot.in_out = !o.value("linear", false);
  shot.high_quality = o.value("high", false);
  const std::uint64_t index = job.value("frame", 0);
  const int repeat = job.value("repeat", 1);
  double best = 1e300;
  quorb_parallax::Rgb8Image rgb;
  for (int k = 0; k < repeat; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto made = render::compose(shot, s, index);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!made) {
      std::printf("%s\n", json{{"error", made.error().message()}}.dump().c_str());
      return 1;
    }
    rgb = std::move(*made);
  }
  if (job.contains("canvas") && !job["canvas"].is_null()) {
    const LightImage canvas = render::draw(shot, s, index, false);
    write(job["canvas"], canvas.pixels.data(), canvas.pixels.size() * sizeof(Rgb));
  }
  if (job.contains("rgb") && !job["rgb"].is_null())
    write(job["rgb"], rgb.bytes.data(), rgb.bytes.size());
  std::printf("%s\n", json{{"seconds", best}}.dump().c_str());
  return 0;
}

int tour(const json& job) {
  quorb::wcs::Wcs wcs;
  wcs.crval = {job.at("crval").at(0), job.at("crval").at(1)};
  wcs.crpix = {job.at("crpix").at(0), job.at("crpix").at(1)};
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 2; ++c) wcs.cd[r][c] = job.at("cd").at(r).at(c);
  }
  quorb_parallax::pipeline::AutoTour request;
  if (!job.value("targets", json()).is_null()) request.targets = job.at("targets");
  request.hold = job.value("hold", 2.0);
  request.motion = job.value("motion", 1.0);
  const std::optional<std::filesystem::path> catalog =
      std::filesystem::path(job.at("catalog").get<std::string>());
  auto planned = quorb_parallax::tour::plan_tour_in(wcs, job.at("width"), job.at("height"), catalog,
                                                    job.at("frame").at(0), job.at("frame").at(1),
                                                    request, nullptr);
  if (!planned) {
    std::printf("%s\n", json{{"error", planned.error().message()}}.dump().c_str());
    return 0;
  }
  json stops = json::array();
  for (const auto& s : planned->stops) {
    json j{{"dolly", s.dolly}, {"zoom", s.zoom},     {"rotate_deg", s.rotate_deg},
           {"pan", s.pan},     {"travel", s.travel}, {"hold", s.hold}};
    j["focus"] = s.focus ? json{s.focus->first, s.focus->second} : json();
    j["name"] = s.name ? json(*s.name) : json();
    j["title"] = s.title ? json(*s.title) : json();
    stops.push_back(std::move(j));
  }
  std::printf("%s\n", json{{"stops", stops},
                           {"focus_name", planned->focus_name},
                           {"focus", {planned->focus.first, planned->focus.second}}}
                          .dump()
                          .c_str());
  return 0;
}

int text(const json& job) {
  auto fonts = quorb_draw::Fonts::load();
  if (!fonts) throw std::runtime_error("the embedded typefaces do not load");
  const std::string line = job.at("text");
  const double size = job.at("size");
  const int repeat = job.value("repeat", 1);
  const double width = fonts->measure(quorb_draw::Face::kRegular, line, size, 0.0);
  const auto w = static_cast<std::size_t>(std::ceil(width)) + 4;
  const auto h = static_cast<std::size_t>(std::ceil(size * 1.4)) + 4;
  double best = 1e300;
  float total = 0.0F;
  for (int k = 0; k < repeat; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto mask = quorb_draw::Mask::zeros(0, 0, w, h);
    fonts->draw_text(mask, quorb_draw::Face::kRegular, line, size, 0.0, 2.0, 2.0);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    total += mask.data[mask.data.size() / 2];
  }
  std::printf("%s\n", json{{"seconds", best}, {"width", width}, {"probe", total}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "frame" && command != "tour" && command != "text") {
    std::fputs("usage: quorb_parallax_render_tool frame|tour|text JOB.json\n", stderr);
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    const json job = json::parse(in);
    if (command == "tour") return tour(job);
    return command == "frame" ? frame(job) : text(job);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
