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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorb_parallax/render/draw.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "frame") {
    std::fputs("usage: quorb_parallax_render_tool frame JOB.json\n", stderr);
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    return frame(json::parse(in));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
