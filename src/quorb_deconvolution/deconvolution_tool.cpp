// Test-only command-line tool over the convolver and the PSF kernel, for the pytest oracle tests:
//   quorb_deconvolution_tool kernel FWHM OUT            the taps as raw little-endian f32 in OUT
//   quorb_deconvolution_tool indices N K                the reflected index table as JSON
//   quorb_deconvolution_tool convolve TAPS IN W H OUT   IN (raw f32 plane) blurred into OUT
// Prints one JSON object; a refusal prints {"error": ...} and exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "quorb_deconvolution/convolver.hpp"
#include "quorb_deconvolution/deconvolve.hpp"

namespace {

namespace dc = quorb_deconvolution;

int fail(const std::string& message) {
  std::cout << "{\"error\": \"" << message << "\"}\n";
  return 1;
}

bool read_floats(const char* path, std::vector<float>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(float) != 0) return false;
  out.resize(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(out.data()));
  return true;
}

bool write_floats(const char* path, const float* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
  return static_cast<bool>(out);
}

std::size_t word(const char* text) {
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "kernel" && argc == 4) {
    const std::vector<float> taps = dc::psf_kernel(std::strtof(argv[2], nullptr));
    if (!write_floats(argv[3], taps.data(), taps.size())) return fail("cannot write the taps");
    std::cout << "{\"taps\": " << taps.size() << "}\n";
    return 0;
  }
  if (command == "indices" && argc == 4) {
    const std::vector<std::size_t> table = dc::reflected_indices(word(argv[2]), word(argv[3]));
    std::cout << "{\"indices\": [";
    for (std::size_t i = 0; i < table.size(); ++i) std::cout << (i ? ", " : "") << table[i];
    std::cout << "]}\n";
    return 0;
  }
  if (command == "convolve" && argc == 7) {
    std::vector<float> taps, plane;
    if (!read_floats(argv[2], taps) || !read_floats(argv[3], plane))
      return fail("cannot read the inputs");
    const std::size_t width = word(argv[4]), height = word(argv[5]);
    if (taps.size() % 2 == 0 || width == 0 || height == 0 || plane.size() != width * height)
      return fail("inputs do not fit");
    const dc::SeparableConvolver convolver(taps, width, height);
    std::vector<float> out(plane.size()), scratch(plane.size());
    convolver.convolve_into(plane, out, scratch);
    if (!write_floats(argv[6], out.data(), out.size())) return fail("cannot write the result");
    std::cout << "{\"ok\": true}\n";
    return 0;
  }
  return fail("usage: kernel FWHM OUT | indices N K | convolve TAPS IN W H OUT");
}
