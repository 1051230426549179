// The stacking tool's depth command: a depth reading of raw mean and coverage planes.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorb_stacking/stack/depth.hpp"

namespace {

template <typename T>
std::vector<T> read_plane(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

// Arguments: raw f32 mean, raw u32 coverage, width, height, channels, frame count. Prints the
// reading ({"noise", "background", "signal", "channel_noise", "frames"}) or {"none": true}.
int depth_command(char** argv) {
  const auto mean = read_plane<float>(argv[0]);
  const auto coverage = read_plane<std::uint32_t>(argv[1]);
  const auto d = quorb_stacking::stack::measure_depth(
      std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]), mean, coverage,
      static_cast<std::uint32_t>(std::stoul(argv[5])));
  nlohmann::json out = {{"none", !d}};
  if (d)
    out.update({{"noise", d->noise},
                {"background", d->background},
                {"signal", d->signal},
                {"channel_noise", d->channel_noise},
                {"frames", d->frames}});
  std::cout << out.dump() << "\n";
  return 0;
}
