// Download primitives: GET with a status check, verified streaming into a temporary file
// (plain or zstd-encoded), size test, atomic replace and temporary-name counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_download/error.hpp"
#include "quorb_http/client.hpp"

namespace quorb_download::bundle {

/// The process-wide counter of temporary file names: take a value with `fetch_add(1)`.
inline std::atomic<std::uint64_t> TEMP_SEQUENCE{0};

/// The encoded copy that is transferred in place of the file.
struct EncodedObject {
  std::string_view sha256;  ///< of the encoded object as transferred
  std::uint64_t bytes = 0;  ///< of the encoded object
};

/// What one transfer must deliver; the texts are borrowed for the transfer.
struct DownloadTarget {
  std::string_view name;    ///< subject of error messages
  std::string_view url;     ///< the plain file, or its encoded copy when `encoded` is set
  std::string_view sha256;  ///< of the final (decoded) content, 64 lowercase hex digits
  std::uint64_t bytes = 0;  ///< of the final (decoded) content
  std::optional<EncodedObject> encoded;  ///< a zstd-encoded copy is at `url`
};

/// Permission bits of the files written here (before the umask).
inline constexpr unsigned kFileMode = 0644;

/// GET `url`: Fetch when no response arrives, HttpStatus for a status outside 200..299 (the
/// body then goes unread); otherwise the handler receives the body. A handler that stops the
/// transfer keeps its own reason; this returns success then.
[[nodiscard]] std::expected<void, Error> get(const quorb_http::Client& client, std::string_view url,
                                             quorb_http::BodyHandler& handler);

/// Streams `target` into `temp` (created or truncated), checking sizes and digests; on success
/// the file holds exactly the verified content, synced and closed. On failure `temp` may hold
/// partial content: removing it is the caller's task.
[[nodiscard]] std::expected<void, Error> stream_to_temp(const quorb_http::Client& client,
                                                        const DownloadTarget& target,
                                                        const std::filesystem::path& temp);

/// True when `path` (links followed) is a regular file of `bytes` bytes; false when it is
/// missing or anything else; Io "read metadata for" when its metadata cannot be read.
[[nodiscard]] std::expected<bool, Error> size_matches(const std::filesystem::path& path,
                                                      std::uint64_t bytes);

/// Renames `from` over `to` in one step; Io "rename" with `from` on failure.
[[nodiscard]] std::expected<void, Error> replace_file(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

}  // namespace quorb_download::bundle
