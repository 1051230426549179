// Saving a live stacker to a context file and reopening one as a stacker that continues it.
#pragma once

#include <expected>
#include <filesystem>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::context {

/// Writes the stack as version 4 (weight sums) or 3 over `path`; the stacker is not changed.
[[nodiscard]] std::expected<void, Error> save_live_stack(const std::filesystem::path& path,
                                                         const stack::LiveStacker& stacker);

/// Reads and checks a context of any version and rebuilds the stacker (versions 1 and 2 get an
/// empty ledger). Failures are Error::ReadContext.
[[nodiscard]] std::expected<stack::LiveStacker, Error> open_live_stack(
    const std::filesystem::path& path);

}  // namespace quorb_stacking::context
