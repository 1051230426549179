// Messages of the satellite error kinds.
#include "quorb_satellites/error.hpp"

#include <utility>

#include "quorb_base/debug_text.hpp"

namespace quorb_satellites {

// Each factory stores its texts in the order in which message() fills them in; only the kind and
// the payload differ between factories.
Error Error::invalid_timestamp(std::string input, std::string reason) {
  return Error(Kind::kInvalidTimestamp, {std::move(input), std::move(reason)});
}
Error Error::invalid_exposure(std::string reason) {
  return Error(Kind::kInvalidExposure, {std::move(reason)});
}
Error Error::invalid_observer(std::string reason) {
  return Error(Kind::kInvalidObserver, {std::move(reason)});
}
Error Error::invalid_track_options(std::string reason) {
  return Error(Kind::kInvalidTrackOptions, {std::move(reason)});
}
Error Error::read(std::string path, std::string system_error) {
  return Error(Kind::kRead, {std::move(path), std::move(system_error)});
}
Error Error::parse(std::string source, std::string reason) {
  return Error(Kind::kParse, {std::move(source), std::move(reason)});
}
Error Error::no_records(std::string source) {
  return Error(Kind::kNoRecords, {std::move(source)});
}
Error Error::propagation(std::string reason) {
  return Error(Kind::kPropagation, {std::move(reason)});
}
Error Error::http_client(std::string client_error) {
  return Error(Kind::kHttpClient, {std::move(client_error)});
}
Error Error::fetch(std::string url, std::string client_error) {
  return Error(Kind::kFetch, {std::move(url), std::move(client_error)});
}
// The status goes into the numeric slot rather than the texts; message() prints it after the URL.
Error Error::http_status(std::string url, std::uint16_t status) {
  return Error(Kind::kHttpStatus, {std::move(url)}, status);
}
Error Error::invalid_mirror_manifest(std::string source, std::string reason) {
  return Error(Kind::kInvalidMirrorManifest, {std::move(source), std::move(reason)});
}
Error Error::mirror_checksum(std::string artifact, std::string expected, std::string computed) {
  return Error(Kind::kMirrorChecksum,
               {std::move(artifact), std::move(expected), std::move(computed)});
}
// The status is kept in the numeric slot and the optional retry-after seconds in the extra slot,
// which message() reads only for this kind.
Error Error::rate_limited(std::string url, std::uint16_t status,
                          std::optional<std::uint64_t> retry_after_s) {
  return Error(Kind::kRateLimited, {std::move(url)}, status, retry_after_s);
}
// The byte limit takes the numeric slot, so a limit of 1048576 reads as "the 1048576-byte limit".
Error Error::response_too_large(std::string label, std::uint64_t limit) {
  return Error(Kind::kResponseTooLarge, {std::move(label)}, limit);
}
Error Error::no_mirror_snapshot(std::string time_text) {
  return Error(Kind::kNoMirrorSnapshot, {std::move(time_text)});
}
Error Error::cache_lock(std::string reason) {
  return Error(Kind::kCacheLock, {std::move(reason)});
}
// This factory stores no texts, and its message indexes none.
Error Error::no_cache_directory() {
  return Error(Kind::kNoCacheDirectory, {});
}

// Texts are indexed by position, so each kind depends on how many texts its factory stored:
// kMirrorChecksum reads three and kRead two.
std::string Error::message() const {
  const auto& t = texts_;
  switch (kind_) {
    case Kind::kInvalidTimestamp:
      // The input timestamp is the only text passed through debug_quoted instead of being inserted
      // as it stands.
      return "invalid UTC timestamp " + quorb_base::debug_quoted(t[0]) + ": " + t[1];
    case Kind::kInvalidExposure:
      return "invalid single exposure: " + t[0];
    case Kind::kInvalidObserver:
      return "invalid observer location: " + t[0];
    case Kind::kInvalidTrackOptions:
      return "invalid track options: " + t[0];
    case Kind::kRead:
      return "failed to read " + t[0] + ": " + t[1];
    case Kind::kParse:
      return "failed to parse satellite elements from " + t[0] + ": " + t[1];
    case Kind::kNoRecords:
      return "satellite element source contains no records: " + t[0];
    case Kind::kPropagation:
      return "satellite propagation failed: " + t[0];
    case Kind::kHttpClient:
      return "failed to initialize HTTP client: " + t[0];
    case Kind::kFetch:
      return "failed to fetch " + t[0] + ": " + t[1];
    case Kind::kHttpStatus:
      return t[0] + " returned HTTP " + std::to_string(number_);
    case Kind::kInvalidMirrorManifest:
      return "invalid satellite mirror manifest from " + t[0] + ": " + t[1];
    case Kind::kMirrorChecksum:
      return "satellite mirror artifact " + t[0] + " failed SHA-256 verification: expected " +
             t[1] + ", got " + t[2];
    case Kind::kRateLimited: {
      std::string hint;
      // The hint is added only when a retry-after value was given: a URL, 429 and 30 end with "...
      // one cache directory (the server asks to retry after 30s)".
      if (extra_) hint = " (the server asks to retry after " + std::to_string(*extra_) + "s)";
      return t[0] + " returned HTTP " + std::to_string(number_) +
             "; CelesTrak rate-limits repeated element downloads, so keep reusing one cache "
             "directory" +
             hint;
    }
    case Kind::kResponseTooLarge:
      return t[0] + " response exceeds the " + std::to_string(number_) + "-byte limit";
    case Kind::kNoMirrorSnapshot:
      return "the Quorb satellite mirror has no snapshot near " + t[0];
    case Kind::kCacheLock:
      return "satellite cache lock failed: " + t[0];
    case Kind::kNoCacheDirectory:
      return "no platform cache directory is available";
  }
  // Every listed kind returns inside the switch, so this line is reached only for a kind value
  // outside the enumeration, which gets empty text.
  return {};
}

}  // namespace quorb_satellites
