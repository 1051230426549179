// Test helpers of the object catalog readers: fixture bytes, byte edits and temporary files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorb::objects::testing {

// QUORB_OBJECT_FIXTURES must be defined when compiling, as the fixture directory.
inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(QUORB_OBJECT_FIXTURES) / name;
}

// Reads the whole file as bytes, so tests can edit a copy and write it back through TempFile.
inline std::vector<std::byte> read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// Overwrites sizeof(T) bytes at `offset` with the value's bytes in host byte order; the caller
// keeps offset + sizeof(T) within the vector.
template <typename T>
void put(std::vector<std::byte>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Reads sizeof(T) bytes at `offset` in host byte order, under the same bounds rule as put.
template <typename T>
T get(const std::vector<std::byte>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

/// A file in the temporary directory, removed when the object goes.
class TempFile {
 public:
  // The process id and a counter that grows per file give distinct names within a process and
  // across concurrent test processes.
  explicit TempFile(const std::vector<std::byte>& bytes) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quorb-objects-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Not copyable, so exactly one object removes the file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the file is already gone.
    std::filesystem::remove(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorb::objects::testing
