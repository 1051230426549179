// The saved live-stack context file: "DAVEVIVO", a u32 version word and one zstd frame holding
// the metadata and the stack's elements. Saving replaces the target atomically; opening checks
// everything before anything is handed back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "quorb_stacking/context/state.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::context {

/// The 8 bytes a context file starts with.
inline constexpr std::string_view kMagic = "DAVEVIVO";

/// Error::ReadContext / Error::WriteContext with the path and a message.
[[nodiscard]] Error context_read_error(const std::filesystem::path& path, std::string message);
[[nodiscard]] Error context_write_error(const std::filesystem::path& path, std::string message);

/// The version a stack is saved as: 4 when it carries weight sums, else 3.
[[nodiscard]] std::uint32_t version_for(const ContextSource& stack);

/// Checks the stack, builds its metadata and writes it as a version `version` file over `path`
/// through a temporary file beside it; on failure the target is untouched and the temporary file
/// removed. Every failure is Error::WriteContext.
[[nodiscard]] std::expected<void, Error> write_version(const std::filesystem::path& path,
                                                       const ContextSource& stack,
                                                       std::uint32_t version);
/// write_version with version_for(stack).
[[nodiscard]] std::expected<void, Error> write(const std::filesystem::path& path,
                                               const ContextSource& stack);

/// The most bytes of planes and images a context may declare: read() refuses a file that
/// declares more before it allocates any of them. The machine's physical memory unless set;
/// setting 0 goes back to that.
void set_read_memory_limit(std::uint64_t bytes) noexcept;
[[nodiscard]] std::uint64_t read_memory_limit() noexcept;

/// Checks a decoded admitted-frame ledger against the accepted frame count; a failure's text is
/// the read error's message.
using LedgerCheck =
    std::function<std::expected<void, std::string>(std::span<const std::byte>, std::uint32_t)>;

/// Reads, decompresses and checks a context of any version 1 to 4. `check_ledger`, when given,
/// runs on the ledger section right after it is read. Every failure is Error::ReadContext.
[[nodiscard]] std::expected<ContextContents, Error> read(const std::filesystem::path& path,
                                                         const LedgerCheck& check_ledger = {});

}  // namespace quorb_stacking::context
