// Test helpers: FITS bytes built card by card, and temporary files holding them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorb_fits::testing {

/// Header blocks: each card padded to 80 columns, then END, then blank fill to 2880 bytes.
inline std::string header_blocks(std::initializer_list<std::string> cards, bool end = true) {
  std::string out;
  for (const auto& c : cards) out += (c + std::string(80, ' ')).substr(0, 80);
  if (end) out += "END" + std::string(77, ' ');
  out.append((2880 - out.size() % 2880) % 2880, ' ');
  return out;
}

/// Data bytes padded with zeros to whole blocks.
inline std::string data_blocks(const std::string& bytes) {
  std::string out = bytes;
  out.append((2880 - out.size() % 2880) % 2880, '\0');
  return out;
}

/// Big-endian bytes of `v`.
template <typename T>
std::string be_bytes(const std::vector<T>& values) {
  std::string out;
  for (const T v : values) {
    unsigned char b[sizeof(T)];
    __builtin_memcpy(b, &v, sizeof(T));
    for (std::size_t i = sizeof(T); i-- > 0;) out += static_cast<char>(b[i]);
  }
  return out;
}

/// A file holding some bytes, removed when dropped.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/quorb_fits_testXXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::filesystem::remove(path_); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorb_fits::testing
