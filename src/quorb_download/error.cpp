// Construction and display texts of the catalog download error.
#include "quorb_download/error.hpp"

#include "quorb_base/os_error.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_download {

namespace {

// Renders a path through utf8_lossy of its native string, so message() can show a path whose bytes
// are not valid UTF-8.
std::string path_text(const std::filesystem::path& path) {
  return quorb_base::utf8_lossy(path.native());
}

}  // namespace

// The text is computed once here from the code by os_error_text. This gives the tail seen in
// messages, such as "Not a directory (os error 20)".
Error Error::io(std::string context, std::filesystem::path path, std::error_code code) {
  Error e(Kind::kIo);
  e.context_ = std::move(context);
  e.path_ = std::move(path);
  e.code_ = code;
  e.text_ = quorb_base::os_error_text(code);
  return e;
}

// code_ stays the empty default, which io_code() reports for failures the program detects itself.
// An example is a lock wait ending with "interrupted while waiting for the lock".
Error Error::io_described(std::string context, std::filesystem::path path,
                          std::string description) {
  Error e(Kind::kIo);
  e.context_ = std::move(context);
  e.path_ = std::move(path);
  e.text_ = std::move(description);
  return e;
}

Error Error::fetch(std::string url, std::string source) {
  Error e(Kind::kFetch);
  e.url_ = std::move(url);
  e.text_ = std::move(source);
  return e;
}

// Only the URL and status are kept, so a status of 404 displays as the URL followed by " returned
// HTTP 404".
Error Error::http_status(std::string url, std::uint16_t status) {
  Error e(Kind::kHttpStatus);
  e.url_ = std::move(url);
  e.status_ = status;
  return e;
}

Error Error::invalid_manifest(std::string message) {
  Error e(Kind::kInvalidManifest);
  e.text_ = std::move(message);
  return e;
}

Error Error::manifest_json(std::string source) {
  Error e(Kind::kManifestJson);
  e.text_ = std::move(source);
  return e;
}

Error Error::offline_manifest(std::filesystem::path path) {
  Error e(Kind::kOfflineManifest);
  e.path_ = std::move(path);
  return e;
}

// The message puts the actual count first. Subject "a.bin", expected 10, actual 7 reads "a.bin has
// 7 bytes; expected 10".
Error Error::size_mismatch(std::string subject, std::uint64_t expected, std::uint64_t actual) {
  Error e(Kind::kSizeMismatch);
  e.subject_ = std::move(subject);
  e.expected_size_ = expected;
  e.actual_size_ = actual;
  return e;
}

Error Error::hash_mismatch(std::string subject, std::string expected, std::string actual) {
  Error e(Kind::kHashMismatch);
  e.subject_ = std::move(subject);
  e.expected_digest_ = std::move(expected);
  e.actual_digest_ = std::move(actual);
  return e;
}

Error Error::missing_artifact(std::string name) {
  Error e(Kind::kMissingArtifact);
  e.subject_ = std::move(name);
  return e;
}

Error Error::background_task(std::string message) {
  Error e(Kind::kBackgroundTask);
  e.text_ = std::move(message);
  return e;
}

// Each factory fills only the fields its kind's template reads, and every other field keeps its
// default. The defaulted operator== therefore compares two errors of one kind by the values they
// were built from.
std::string Error::message() const {
  switch (kind_) {
    case Kind::kCacheDirectory:
      return "could not determine a Quorb cache directory; configure one explicitly";
    case Kind::kIo:
      // The context word, a space, the path, then the text. For example "lock /d/x.lock: No such
      // file or directory (os error 2)".
      return context_ + " " + path_text(path_) + ": " + text_;
    case Kind::kFetch:
      return "failed to fetch " + url_ + ": " + text_;
    case Kind::kHttpStatus:
      return url_ + " returned HTTP " + std::to_string(status_);
    case Kind::kInvalidManifest:
      return "catalog bundle manifest is invalid: " + text_;
    case Kind::kManifestJson:
      return "catalog bundle manifest is not valid JSON: " + text_;
    case Kind::kOfflineManifest:
      return "offline mode requires a cached bundle manifest at " + path_text(path_);
    case Kind::kSizeMismatch:
      return subject_ + " has " + std::to_string(actual_size_) + " bytes; expected " +
             std::to_string(expected_size_);
    case Kind::kHashMismatch:
      return subject_ + " failed SHA-256 verification: expected " + expected_digest_ + ", got " +
             actual_digest_;
    case Kind::kMissingArtifact:
      return "catalog bundle does not contain " + subject_;
    case Kind::kBackgroundTask:
      return "background cache task failed: " + text_;
  }
  // Reached only when kind_ holds a value outside the enumerators, since every enumerator returns
  // inside the switch. It reuses the background-task text.
  return "background cache task failed: " + text_;
}

}  // namespace quorb_download
