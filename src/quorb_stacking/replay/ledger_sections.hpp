// The admitted-frame ledger's three byte forms inside a live-stack context (the ledger, the
// frame weight records, the frame warps) and the checks that put a read ledger back together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_stacking/registration/warp.hpp"
#include "quorb_stacking/stack/ledger.hpp"

namespace quorb_stacking::replay {

/// The text of a value the reader refuses (a normalization map or mapping failing its check).
inline constexpr const char* kRefusedWhileDecoding =
    "Found a value that its checks refused while decoding";
/// The text of a value the writer refuses (a path that is not UTF-8).
inline constexpr const char* kRefusedWhileEncoding =
    "Found a value that cannot be encoded (a path that is not valid UTF-8)";

/// The ledger section: frames without warps or weight records, then the calibration sets.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> encode_ledger(
    const stack::Ledger& ledger);
/// Reads the ledger section; every frame's mapping is validated, weight records are left
/// empty and warps absent. Bytes after the last set are ignored.
[[nodiscard]] std::expected<stack::Ledger, std::string> decode_ledger(
    std::span<const std::byte> bytes);

[[nodiscard]] std::vector<std::byte> encode_weight_records(
    std::span<const stack::FrameWeightRecord> records);
/// Checks only the encoding; attach_weights checks the values.
[[nodiscard]] std::expected<std::vector<stack::FrameWeightRecord>, std::string>
decode_weight_records(std::span<const std::byte> bytes);

[[nodiscard]] std::vector<std::byte> encode_warps(
    std::span<const std::optional<registration::PolynomialWarp>> warps);
/// Checks only the encoding; attach_warps checks the values.
[[nodiscard]] std::expected<std::vector<std::optional<registration::PolynomialWarp>>, std::string>
decode_warps(std::span<const std::byte> bytes);

/// No sets, more frames than `admitted`, an unknown set index or a mapping failing its check
/// (in that order, frame by frame).
[[nodiscard]] std::expected<void, std::string> validate(const stack::Ledger& ledger,
                                                        std::uint32_t admitted);
/// Copies of every frame's weight record and warp, in ledger order.
[[nodiscard]] std::vector<stack::FrameWeightRecord> weights(const stack::Ledger& ledger);
[[nodiscard]] std::vector<std::optional<registration::PolynomialWarp>> warps(
    const stack::Ledger& ledger);
/// One record per frame with `channels` values each; the ledger is unchanged on failure.
[[nodiscard]] std::expected<void, std::string> attach_weights(
    stack::Ledger& ledger, std::vector<stack::FrameWeightRecord> records, std::size_t channels,
    bool weighted);
/// One entry per frame; a refused warp stops there (earlier frames keep their new warps).
[[nodiscard]] std::expected<void, std::string> attach_warps(
    stack::Ledger& ledger, std::vector<std::optional<registration::PolynomialWarp>> entries);

}  // namespace quorb_stacking::replay
