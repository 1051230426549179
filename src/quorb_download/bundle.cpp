// Download primitives: verified streaming of plain and zstd-encoded objects into files.
#include "quorb_download/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"

namespace quorb_download::bundle {
namespace http = quorb_http;

namespace {

// Size of the buffer that each zstd decoding step writes into. 1 << 20 is 1 MiB, so a chunk that
// decodes to 2.5 MiB is emitted in three pieces: 1 MiB, 1 MiB and 0.5 MiB.
constexpr std::size_t kDecodedBufferBytes = 1 << 20;

// Wraps the current errno, so call it right after the failing system call, before anything else
// can change errno.
std::error_code last_os_error() {
  return std::error_code(errno, std::system_category());
}

// Incremental SHA-256 of what is received.
struct Sha256 {
  quorb_base::Digest digest{quorb_base::DigestAlgorithm::kSha256};
  void update(std::span<const char> bytes) noexcept { digest.update(std::as_bytes(bytes)); }
  [[nodiscard]] std::string finish_hex() { return digest.finish_hex(); }
};

// The temporary file being written; closed without a sync when dropped after a failure.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // The descriptor is still open here only when sync_and_close was never reached or its fsync
  // failed. The temporary file itself stays on disk.
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Keeps a pointer to `path`, so the caller's path must outlive this object. O_TRUNC empties a
  // leftover file of the same name, and O_NOFOLLOW makes the open fail when the last component is
  // a symbolic link.
  [[nodiscard]] std::expected<void, Error> open(const std::filesystem::path& path) {
    path_ = &path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd_ < 0) return std::unexpected(Error::io("create", path, last_os_error()));
    return {};
  }
  // write may accept fewer bytes than asked, so each pass drops the written prefix. EINTR retries
  // without progress, and a return of 0 is reported as an I/O error instead of looping forever.
  [[nodiscard]] std::expected<void, Error> write(std::span<const char> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::io("write", *path_, last_os_error()));
      if (n == 0)
        return std::unexpected(
            Error::io("write", *path_, std::make_error_code(std::errc::io_error)));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  [[nodiscard]] std::expected<void, Error> sync_and_close() {
    // fsync runs first so the data is on storage before the caller renames the file into place. If
    // fsync fails, fd_ stays set and the destructor closes it.
    if (::fsync(fd_) != 0) return std::unexpected(Error::io("sync", *path_, last_os_error()));
    const int fd = fd_;
    // Cleared before close so the destructor never closes the same descriptor number again, even
    // when close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(Error::io("sync", *path_, last_os_error()));
    return {};
  }

 private:
  const std::filesystem::path* path_ = nullptr;
  int fd_ = -1;
};

// Turns a status outside 200..299 into HttpStatus before the body is looked at.
class StatusChecked final : public http::BodyHandler {
 public:
  StatusChecked(http::BodyHandler& inner, std::string_view url) : inner_(inner), url_(url) {}
  // Returning false on a bad status stops the transfer before the inner handler sees anything, so
  // that handler opens no file. `error` then tells get why the transfer stopped.
  bool on_head(const http::ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      error = Error::http_status(std::string(url_), head.status);
      return false;
    }
    return inner_.on_head(head);
  }
  bool on_chunk(std::span<const char> chunk) override { return inner_.on_chunk(chunk); }

  std::optional<Error> error;

 private:
  http::BodyHandler& inner_;
  std::string_view url_;
};

// A handler that keeps the first failure of its own.
class FailingHandler : public http::BodyHandler {
 public:
  // `error` is set through fail. Subclasses set head_seen in on_head, and stream_encoded uses it
  // to tell a cut-off body from no answer at all.
  std::optional<Error> error;
  bool head_seen = false;

 protected:
  // Stores the reason and returns false, so a handler can write `return fail(...)` to stop the
  // transfer.
  bool fail(Error e) {
    error = std::move(e);
    return false;
  }
};

class IdentityStream final : public FailingHandler {
 public:
  IdentityStream(const DownloadTarget& target, const std::filesystem::path& temp)
      : target_(target), temp_(temp) {}

  // A declared length that differs from the expected size fails before the temporary file is
  // created. Without a declared length, the check waits for the counting in on_chunk and
  // stream_identity.
  bool on_head(const http::ResponseHead& head) override {
    head_seen = true;
    if (head.content_length && *head.content_length != target_.bytes)
      return fail(
          Error::size_mismatch(std::string(target_.name), target_.bytes, *head.content_length));
    if (auto r = file.open(temp_); !r) return fail(r.error());
    return true;
  }
  // received grows before the test, so the reported size includes the chunk that overflowed. With
  // 10 bytes expected, chunks of 6 and 6 fail at 12, and the second chunk is neither written nor
  // hashed.
  bool on_chunk(std::span<const char> chunk) override {
    received += chunk.size();
    if (received > target_.bytes)
      return fail(Error::size_mismatch(std::string(target_.name), target_.bytes, received));
    if (auto r = file.write(chunk); !r) return fail(r.error());
    digest.update(chunk);
    return true;
  }

  OutputFile file;
  Sha256 digest;
  std::uint64_t received = 0;

 private:
  const DownloadTarget& target_;
  const std::filesystem::path& temp_;
};

class EncodedStream final : public FailingHandler {
 public:
  EncodedStream(const DownloadTarget& target, const std::filesystem::path& temp)
      : target_(target), temp_(temp) {}
  ~EncodedStream() override {
    if (dstream_) ZSTD_freeDStream(dstream_);
  }

  [[nodiscard]] std::string label() const {
    return std::string(target_.name) + " (zstd transport)";
  }

  // The length header is compared with the encoded size, not the final size. The decoder, file and
  // buffer are all prepared here so that on_chunk can rely on them.
  bool on_head(const http::ResponseHead& head) override {
    head_seen = true;
    if (head.content_length && *head.content_length != target_.encoded->bytes)
      return fail(Error::size_mismatch(label(), target_.encoded->bytes, *head.content_length));
    dstream_ = ZSTD_createDStream();
    if (!dstream_ || ZSTD_isError(ZSTD_initDStream(dstream_)))
      return fail(Error::io_described("decompress into", temp_, "cannot create a zstd decoder"));
    if (auto r = file.open(temp_); !r) return fail(r.error());
    buffer_.assign(kDecodedBufferBytes, '\0');
    return true;
  }

  bool on_chunk(std::span<const char> chunk) override {
    encoded_count += chunk.size();
    // Hashed before decoding, so the encoded digest covers exactly the transferred bytes even when
    // decoding then fails.
    encoded_digest.update(chunk);
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    // Keeps decoding until the chunk is used up and the last step left room in the buffer. A full
    // buffer means the decoder may still hold output, so another pass runs even after the input is
    // consumed.
    for (;;) {
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      const std::size_t ret = ZSTD_decompressStream(dstream_, &out, &in);
      if (ZSTD_isError(ret))
        return fail(Error::io_described("decompress into", temp_, ZSTD_getErrorName(ret)));
      // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed, so a nonzero
      // value means the current frame still needs input.
      frame_open_ = ret != 0;
      if (out.pos > 0 && !emit(std::span<const char>(buffer_.data(), out.pos))) return false;
      if (in.pos == in.size && out.pos < out.size) return true;
    }
  }

  // After the body: a frame cut short is a decoding failure.
  [[nodiscard]] std::expected<void, Error> finish() const {
    // A body that ends mid-frame leaves frame_open_ set from the last step. An empty body never
    // sets it, and its zero decoded size is caught later in stream_encoded.
    if (frame_open_)
      return std::unexpected(Error::io_described("decompress into", temp_, "incomplete frame"));
    return {};
  }

  OutputFile file;
  Sha256 encoded_digest;
  Sha256 decoded_digest;
  std::uint64_t encoded_count = 0;
  std::uint64_t decoded = 0;

 private:
  bool emit(std::span<const char> bytes) {
    // Keeps `decoded` from wrapping around. When the sum would pass the largest uint64 value, the
    // failure reports that maximum as the received size.
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - decoded)
      return fail(Error::size_mismatch(std::string(target_.name), target_.bytes,
                                       std::numeric_limits<std::uint64_t>::max()));
    decoded += bytes.size();
    // Checked before writing, so output beyond the expected size never reaches the file.
    if (decoded > target_.bytes)
      return fail(Error::size_mismatch(std::string(target_.name), target_.bytes, decoded));
    if (auto r = file.write(bytes); !r) return fail(r.error());
    decoded_digest.update(bytes);
    return true;
  }

  const DownloadTarget& target_;
  const std::filesystem::path& temp_;
  ZSTD_DStream* dstream_ = nullptr;
  std::vector<char> buffer_;
  bool frame_open_ = false;
};

// Checks run in this order: transfer, handler failure, sync, size, digest. A body that is too
// short passes the handler's checks and is caught only by the size comparison here.
std::expected<void, Error> stream_identity(const http::Client& client, const DownloadTarget& target,
                                           const std::filesystem::path& temp) {
  IdentityStream s(target, temp);
  QUORB_TRY(get(client, target.url, s));
  if (s.error) return std::unexpected(*s.error);
  QUORB_TRY(s.file.sync_and_close());
  if (s.received != target.bytes)
    return std::unexpected(
        Error::size_mismatch(std::string(target.name), target.bytes, s.received));
  const std::string actual = s.digest.finish_hex();
  if (actual != target.sha256)
    return std::unexpected(
        Error::hash_mismatch(std::string(target.name), std::string(target.sha256), actual));
  return {};
}

std::expected<void, Error> stream_encoded(const http::Client& client, const DownloadTarget& target,
                                          const std::filesystem::path& temp) {
  const EncodedObject& e = *target.encoded;
  EncodedStream s(target, temp);
  auto got = get(client, target.url, s);
  // The handler's own reason is looked at before the transfer result.
  if (s.error) return std::unexpected(*s.error);
  if (!got) {
    // A network failure after the answer began surfaces through the decoder.
    if (s.head_seen && got.error().kind() == Error::Kind::kFetch)
      return std::unexpected(Error::io_described("decompress into", temp, got.error().source()));
    // Reached when no head was seen or the failure is not Fetch, as with a rejected status. The
    // error from get then passes through unchanged.
    return std::unexpected(got.error());
  }
  // Decoder completeness comes first, then the sync, then the encoded size and digest under the
  // transport label, and only then the decoded size and digest.
  QUORB_TRY(s.finish());
  QUORB_TRY(s.file.sync_and_close());
  if (s.encoded_count != e.bytes)
    return std::unexpected(Error::size_mismatch(s.label(), e.bytes, s.encoded_count));
  const std::string encoded_actual = s.encoded_digest.finish_hex();
  if (encoded_actual != e.sha256)
    return std::unexpected(Error::hash_mismatch(s.label(), std::string(e.sha256), encoded_actual));
  if (s.decoded != target.bytes)
    return std::unexpected(Error::size_mismatch(std::string(target.name), target.bytes, s.decoded));
  const std::string actual = s.decoded_digest.finish_hex();
  if (actual != target.sha256)
    return std::unexpected(
        Error::hash_mismatch(std::string(target.name), std::string(target.sha256), actual));
  return {};
}

}  // namespace

// The status wrapper's error is looked at first, so a rejected status comes back as HttpStatus
// rather than as the client's failure. Any other client failure becomes Fetch carrying the
// client's message.
std::expected<void, Error> get(const http::Client& client, std::string_view url,
                               http::BodyHandler& handler) {
  StatusChecked checked(handler, url);
  auto r = client.get(url, checked);
  if (checked.error) return std::unexpected(*checked.error);
  if (!r) return std::unexpected(Error::fetch(std::string(url), r.error().message()));
  return {};
}

// A set `encoded` selects the zstd path; the target's url then names the encoded copy.
std::expected<void, Error> stream_to_temp(const http::Client& client, const DownloadTarget& target,
                                          const std::filesystem::path& temp) {
  return target.encoded ? stream_encoded(client, target, temp)
                        : stream_identity(client, target, temp);
}

// stat follows symbolic links. ENOENT gives false, while other errors such as ENOTDIR are
// returned. A directory gives false even when its st_size equals `bytes`.
std::expected<bool, Error> size_matches(const std::filesystem::path& path, std::uint64_t bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::io("read metadata for", path, last_os_error()));
  }
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes;
}

// std::rename replaces an existing `to`. The error names `from`, not `to`.
std::expected<void, Error> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(Error::io("rename", from, last_os_error()));
  return {};
}

}  // namespace quorb_download::bundle
