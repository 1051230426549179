// Descriptor writes shared by the byte sinks and the atomic file.
#include "quorb_base/byte_sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorb_base {

// Loops because write may accept fewer bytes than asked. EINTR is retried, and any other failure
// returns errno. An empty span succeeds without a call.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Hands the sink's descriptor straight to write_all, with no buffering.
std::expected<void, std::error_code> FdSink::write(std::span<const std::byte> bytes) {
  return write_all(fd_, bytes);
}

}  // namespace quorb_base
