// Read-only whole-file memory maps.
#include "quorb_base/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorb_base {

std::expected<std::shared_ptr<const MappedFile>, IoError> MappedFile::open(
    const std::filesystem::path& path) {
  int fd;
  // Retries only when a signal interrupts the open; any other failure becomes a kOs error from
  // errno.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is taken before close, which may itself change errno.
    const IoError error = IoError::from_errno();
    ::close(fd);
    return std::unexpected(error);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::byte* data = nullptr;
  // An empty file is not mapped because mmap rejects a zero length; a null pointer with size 0
  // gives an empty span.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const IoError error = IoError::from_errno();
      ::close(fd);
      return std::unexpected(error);
    }
    data = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  return std::shared_ptr<const MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace quorb_base
