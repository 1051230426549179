// Byte writers of pattern index files for the blind tests, laid out from the format table.
#pragma once

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorb/blind/index.hpp"

namespace quorb::blind::testing_support {

inline void put(std::string& b, std::uint64_t v, int bytes) {
  // Writes the low `bytes` bytes of v, least significant first, so fixtures are little-endian on
  // any host.
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_f32(std::string& b, float v) {
  // bit_cast keeps the float's exact bit pattern.
  put(b, std::bit_cast<std::uint32_t>(v), 4);
}

struct Header {
  std::uint64_t n_keys = 0, n_candidates = 0, n_patterns = 0;
  float a = 1.0f, b = 2.0f;
  std::uint32_t schema = 128, tier = 1;
};

inline std::string header(const Header& h) {
  // The header is 64 bytes: magic, three 8-byte counts, two floats, two 4-byte fields, the value 7
  // in 8 bytes, and 8 bytes of text.
  std::string b = "QUORBBI1";
  put(b, h.n_keys, 8);
  put(b, h.n_candidates, 8);
  put(b, h.n_patterns, 8);
  put_f32(b, h.a);
  put_f32(b, h.b);
  put(b, h.schema, 4);
  put(b, h.tier, 4);
  put(b, 7, 8);
  b += "reserved";
  return b;
}

// A whole file laid out from the section table.
inline std::string index_file(const std::vector<std::uint64_t>& keys,
                              const std::vector<std::uint32_t>& offsets,
                              const std::vector<std::uint32_t>& candidates,
                              const std::vector<QuadPattern>& patterns) {
  // The header counts keys, candidates and patterns but not offsets, which are written as given;
  // the tests pass one more offset than keys.
  std::string b = header({keys.size(), candidates.size(), patterns.size()});
  for (auto k : keys) put(b, k, 8);
  for (auto o : offsets) put(b, o, 4);
  for (auto c : candidates) put(b, c, 4);
  // Each pattern is 11 floats, 44 bytes: four corners, ra, dec and size.
  for (const auto& p : patterns) {
    for (auto [x, y] : p.points) {
      put_f32(b, x);
      put_f32(b, y);
    }
    put_f32(b, p.ra);
    put_f32(b, p.dec);
    put_f32(b, p.size);
  }
  return b;
}

/// Writes `bytes` to a fresh file in the temporary directory.
inline std::filesystem::path write_temp(const std::string& bytes, const std::string& tag) {
  // The process ID keeps parallel test processes apart; one process reusing a tag overwrites the
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("quorb-blind-" + tag + "-" + std::to_string(::getpid()) + ".idx");
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace quorb::blind::testing_support
