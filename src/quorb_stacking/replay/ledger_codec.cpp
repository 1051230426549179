/*
 * Builds the context's LedgerCodec by filling its function slots with lambdas that forward to the
 * ledger-section writers, readers and checks. Decoding a ledger also validates it against the
 * accepted frame count. Weight records arrive as bytes and are decoded before being attached.
 */
#include "quorb_stacking/replay/ledger_codec.hpp"

#include "quorb_stacking/replay/ledger_sections.hpp"

namespace quorb_stacking::replay {

context::LedgerCodec ledger_codec() {
  context::LedgerCodec c;
  c.encode_ledger = [](const stack::Ledger& ledger) { return encode_ledger(ledger); };
  // Weight records are gathered from the frames in ledger order, so the encoded list has one
  // record per frame.
  c.encode_weight_records = [](const stack::Ledger& ledger) {
    const std::vector<stack::FrameWeightRecord> records = weights(ledger);
    return encode_weight_records(records);
  };
  c.decode_ledger = [](std::span<const std::byte> bytes,
                       std::uint32_t accepted) -> std::expected<stack::Ledger, std::string> {
    std::expected<stack::Ledger, std::string> ledger = decode_ledger(bytes);
    if (!ledger) return ledger;
    // A ledger that decodes but fails validate is still refused, e.g. three frames against
    // accepted = 2.
    if (auto ok = validate(*ledger, accepted); !ok) return std::unexpected(ok.error());
    return ledger;
  };
  c.attach_weights = [](stack::Ledger& ledger, std::span<const std::byte> bytes,
                        std::size_t channels, bool weighted) -> std::expected<void, std::string> {
    auto records = decode_weight_records(bytes);
    if (!records) return std::unexpected(records.error());
    return attach_weights(ledger, std::move(*records), channels, weighted);
  };
  c.attach_warps = [](stack::Ledger& ledger,
                      std::vector<std::optional<registration::PolynomialWarp>> warps) {
    return attach_warps(ledger, std::move(warps));
  };
  return c;
}

}  // namespace quorb_stacking::replay
