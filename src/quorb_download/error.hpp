// The one failure type of the catalog download: manifest, transfers, artifact cache, manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorb_download {

/// A catalog download failure. `message()` is the display text, exactly as Python raises it.
/// Plain value: may be moved between threads.
class Error {
 public:
  /// Declaration order is the discriminant (the satellite side converts by kind).
  enum class Kind : std::uint8_t {
    kCacheDirectory,   ///< no cache root given and none could be derived
    kIo,               ///< a file-system operation failed: context word, path, I/O error
    kFetch,            ///< the request or reading its body failed: URL, client's description
    kHttpStatus,       ///< the server answered outside 200..299: URL, status
    kInvalidManifest,  ///< the manifest broke a rule, or a request cannot be planned from it
    kManifestJson,     ///< the manifest bytes are not JSON of the expected shape
    kOfflineManifest,  ///< offline mode without a cached manifest: its expected path
    kSizeMismatch,     ///< subject, expected and actual byte counts
    kHashMismatch,     ///< subject, expected and actual SHA-256 (64 lowercase hex digits)
    kMissingArtifact,  ///< the bundle has no file of the requested name
    kBackgroundTask,   ///< a piece of blocking work failed to complete
  };

  [[nodiscard]] static Error cache_directory() { return Error(Kind::kCacheDirectory); }
  /// An operating-system failure; `context` is one of the fixed words ("create directory",
  /// "create", "write", "sync", "rename", "remove", "read", "read metadata for",
  /// "read modification time for", "lock", "decompress into").
  [[nodiscard]] static Error io(std::string context, std::filesystem::path path,
                                std::error_code code);
  /// An I/O failure made by the program itself, shown by its own description.
  [[nodiscard]] static Error io_described(std::string context, std::filesystem::path path,
                                          std::string description);
  /// `url` is the requested address ("HTTP client initialization" when no client can be built).
  [[nodiscard]] static Error fetch(std::string url, std::string source);
  [[nodiscard]] static Error http_status(std::string url, std::uint16_t status);
  [[nodiscard]] static Error invalid_manifest(std::string message);
  /// `source` is the JSON reader's description, with " at line L column C" when known.
  [[nodiscard]] static Error manifest_json(std::string source);
  [[nodiscard]] static Error offline_manifest(std::filesystem::path path);
  [[nodiscard]] static Error size_mismatch(std::string subject, std::uint64_t expected,
                                           std::uint64_t actual);
  [[nodiscard]] static Error hash_mismatch(std::string subject, std::string expected,
                                           std::string actual);
  [[nodiscard]] static Error missing_artifact(std::string name);
  [[nodiscard]] static Error background_task(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// Io: the context word.
  [[nodiscard]] const std::string& context() const noexcept { return context_; }
  /// Io and OfflineManifest: the path concerned.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// Io: the operating-system error (empty for an error made by the program).
  [[nodiscard]] std::error_code io_code() const noexcept { return code_; }
  /// Fetch and HttpStatus: the URL.
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  /// Io: the I/O error's text; Fetch: the client's description; ManifestJson: the reader's;
  /// InvalidManifest and BackgroundTask: the message.
  [[nodiscard]] const std::string& source() const noexcept { return text_; }
  /// SizeMismatch and HashMismatch: the file name or encoded-copy label; MissingArtifact: the name.
  [[nodiscard]] const std::string& subject() const noexcept { return subject_; }
  [[nodiscard]] std::uint64_t expected_size() const noexcept { return expected_size_; }
  [[nodiscard]] std::uint64_t actual_size() const noexcept { return actual_size_; }
  [[nodiscard]] const std::string& expected_digest() const noexcept { return expected_digest_; }
  [[nodiscard]] const std::string& actual_digest() const noexcept { return actual_digest_; }

  /// The display text of the kind's template; nothing added before or after.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  std::error_code code_;
  std::filesystem::path path_;
  std::string context_;
  std::string url_;
  std::string text_;
  std::string subject_;
  std::uint64_t expected_size_ = 0;
  std::uint64_t actual_size_ = 0;
  std::string expected_digest_;
  std::string actual_digest_;
};

}  // namespace quorb_download
