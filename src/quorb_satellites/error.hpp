// The one error type of the satellite engine: eighteen kinds with fixed numbers and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorb_download {
class Error;
}

namespace quorb_satellites {

/// Failure of any satellite operation. The kind numbers are fixed: the Python layer picks the
/// exception class by them. message() is the display text.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kInvalidTimestamp = 0,     ///< input text, reason: "invalid UTC timestamp {}: {}"
    kInvalidExposure = 1,      ///< reason: "invalid single exposure: {}"
    kInvalidObserver = 2,      ///< reason: "invalid observer location: {}"
    kInvalidTrackOptions = 3,  ///< reason: "invalid track options: {}"
    kRead = 4,                 ///< path, system error: "failed to read {}: {}"
    kParse = 5,                ///< source, reason: "failed to parse satellite elements from {}: {}"
    kNoRecords = 6,            ///< source: "satellite element source contains no records: {}"
    kPropagation = 7,          ///< reason: "satellite propagation failed: {}"
    kHttpClient = 8,           ///< client error: "failed to initialize HTTP client: {}"
    kFetch = 9,                ///< URL, client error: "failed to fetch {}: {}"
    kHttpStatus = 10,          ///< URL, status: "{} returned HTTP {}"
    kInvalidMirrorManifest = 11,  ///< source, reason
    kMirrorChecksum = 12,         ///< artifact, expected digest, computed digest
    kRateLimited = 13,            ///< URL, status, optional retry-after seconds
    kResponseTooLarge = 14,       ///< label, byte limit
    kNoMirrorSnapshot = 15,       ///< time text
    kCacheLock = 16,              ///< reason
    kNoCacheDirectory = 17,       ///< no payload
  };

  [[nodiscard]] static Error invalid_timestamp(std::string input, std::string reason);
  [[nodiscard]] static Error invalid_exposure(std::string reason);
  [[nodiscard]] static Error invalid_observer(std::string reason);
  [[nodiscard]] static Error invalid_track_options(std::string reason);
  /// `path` in its display form, `system_error` the operating system's standard text.
  [[nodiscard]] static Error read(std::string path, std::string system_error);
  [[nodiscard]] static Error parse(std::string source, std::string reason);
  [[nodiscard]] static Error no_records(std::string source);
  [[nodiscard]] static Error propagation(std::string reason);
  [[nodiscard]] static Error http_client(std::string client_error);
  [[nodiscard]] static Error fetch(std::string url, std::string client_error);
  [[nodiscard]] static Error http_status(std::string url, std::uint16_t status);
  [[nodiscard]] static Error invalid_mirror_manifest(std::string source, std::string reason);
  [[nodiscard]] static Error mirror_checksum(std::string artifact, std::string expected,
                                             std::string computed);
  [[nodiscard]] static Error rate_limited(std::string url, std::uint16_t status,
                                          std::optional<std::uint64_t> retry_after_s);
  [[nodiscard]] static Error response_too_large(std::string label, std::uint64_t limit);
  [[nodiscard]] static Error no_mirror_snapshot(std::string time_text);
  [[nodiscard]] static Error cache_lock(std::string reason);
  [[nodiscard]] static Error no_cache_directory();

  /// A catalog-download failure: an I/O failure becomes Read (the operation word dropped), a
  /// fetch failure Fetch, an HTTP status HttpStatus, a size mismatch InvalidMirrorManifest of
  /// the artifact ("size mismatch: expected {}, got {}"), a digest mismatch MirrorChecksum;
  /// every other kind InvalidMirrorManifest from "quorb-download" with the download message.
  [[nodiscard]] static Error from_download(const quorb_download::Error& e);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The kind's fixed number, 0 to 17.
  [[nodiscard]] int number() const noexcept { return static_cast<int>(kind_); }
  /// The texts carried, in the order of the message's placeholders.
  [[nodiscard]] const std::vector<std::string>& texts() const noexcept { return texts_; }
  /// The display text of the kind with its payload filled in.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::vector<std::string> texts, std::uint64_t number = 0,
        std::optional<std::uint64_t> extra = std::nullopt)
      : kind_(kind), texts_(std::move(texts)), number_(number), extra_(extra) {}

  Kind kind_;
  std::vector<std::string> texts_;
  std::uint64_t number_;                // status code or byte limit
  std::optional<std::uint64_t> extra_;  // retry-after seconds
};

}  // namespace quorb_satellites
