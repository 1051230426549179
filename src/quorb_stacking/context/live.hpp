// Saving a live stacker to a context file and reopening one as a stacker that continues it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/registration/warp.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::context {

/// The byte forms of the admitted-frame ledger and of its per-frame records, which belong to
/// the ledger's own code; the file only carries them. Decoders return the failure's text.
struct LedgerCodec {
  /// Fails with the text of a value that cannot be written (a path that is not UTF-8).
  std::function<std::expected<std::vector<std::byte>, std::string>(const stack::Ledger&)>
      encode_ledger;
  std::function<std::vector<std::byte>(const stack::Ledger&)> encode_weight_records;
  /// Decodes the ledger section and checks it against the accepted frame count.
  std::function<std::expected<stack::Ledger, std::string>(std::span<const std::byte>,
                                                          std::uint32_t)>
      decode_ledger;
  /// Decodes the weight records section onto the ledger (reference channels, reference
  /// integrated).
  std::function<std::expected<void, std::string>(stack::Ledger&, std::span<const std::byte>,
                                                 std::size_t, bool)>
      attach_weights;
  /// Puts one optional warp per admitted frame onto the ledger.
  std::function<std::expected<void, std::string>(
      stack::Ledger&, std::vector<std::optional<registration::PolynomialWarp>>)>
      attach_warps;
};

/// Writes the stack as version 4 (weight sums) or 3 over `path`; the stacker is not changed.
[[nodiscard]] std::expected<void, Error> save_live_stack(const std::filesystem::path& path,
                                                         const stack::LiveStacker& stacker,
                                                         const LedgerCodec& codec);

/// Reads and checks a context of any version and rebuilds the stacker (versions 1 and 2 get an
/// empty ledger). Failures are Error::ReadContext.
[[nodiscard]] std::expected<stack::LiveStacker, Error> open_live_stack(
    const std::filesystem::path& path, const LedgerCodec& codec);

}  // namespace quorb_stacking::context
