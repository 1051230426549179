// Conversion of the catalog-download error into the satellite error.
#include "quorb_download/error.hpp"
#include "quorb_satellites/error.hpp"

namespace quorb_satellites {

// Maps each download error kind onto the satellite error for the same failure: I/O keeps the path,
// fetch and status keep the URL, and hash mismatches keep both digests. A size mismatch reads, for
// example, "size mismatch: expected 10, got 12". Any other kind becomes an invalid-manifest error
// attributed to quorb-download.
Error Error::from_download(const quorb_download::Error& e) {
  using K = quorb_download::Error::Kind;
  switch (e.kind()) {
    case K::kIo:
      return read(e.path().string(), e.source());
    case K::kFetch:
      return fetch(e.url(), e.source());
    case K::kHttpStatus:
      return http_status(e.url(), e.status());
    case K::kSizeMismatch:
      return invalid_mirror_manifest(e.subject(), "size mismatch: expected " +
                                                      std::to_string(e.expected_size()) + ", got " +
                                                      std::to_string(e.actual_size()));
    case K::kHashMismatch:
      return mirror_checksum(e.subject(), e.expected_digest(), e.actual_digest());
    default:
      return invalid_mirror_manifest("quorb-download", e.message());
  }
}

}  // namespace quorb_satellites
