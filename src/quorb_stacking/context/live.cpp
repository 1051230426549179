// The live stacker's side of the context file.
#include "quorb_stacking/context/live.hpp"

#include "quorb_base/expected.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_stacking/context/container.hpp"
#include "quorb_stacking/replay/ledger_sections.hpp"

namespace quorb_stacking::context {

// Refuses a path that is the same file as a protected one, collects the stacker's state into a
// ContextSource, lets the metadata reject it, then encodes the ledger and optional weight records
// and writes everything.
std::expected<void, Error> save_live_stack(const std::filesystem::path& path,
                                           const stack::LiveStacker& stacker) {
  const stack::Ledger& ledger = stacker.ledger();
  // Every recorded path a context must not replace: inputs, masters, the reference light.
  const std::vector<std::filesystem::path> protected_paths = stacker.protected_paths();
  // Done before any encoding, so a refused path leaves the file alone; recording the context path
  // as an input makes the next save fail.
  for (const auto& p : protected_paths)
    if (quorb_base::paths::paths_refer_to_same_file(p, path))
      return std::unexpected(context_write_error(
          path, "context path must not replace a stack input or calibration master"));
  // One optional warp per ledger frame, in ledger order.
  std::vector<std::optional<registration::PolynomialWarp>> warps;
  warps.reserve(ledger.frames.size());
  for (const auto& frame : ledger.frames) warps.push_back(frame.mapping.warp());
  // The optional alignment image and reference path are passed as pointers, null when the stacker
  // has none; ledger and weight records stay empty until the metadata check passes.
  ContextSource source{
      .options = stacker.options(),
      .input_mode = stacker.input_mode(),
      .reference = stacker.reference(),
      .accumulator = stacker.accumulator(),
      .reference_noise = stacker.reference_noise(),
      .masters = stacker.masters(),
      .reference_integrated = !stacker.external_reference(),
      .alignment_image = stacker.alignment_reference() ? &*stacker.alignment_reference() : nullptr,
      .reference_image_path =
          stacker.reference_image_path() ? &*stacker.reference_image_path() : nullptr,
      .reference_headers = stacker.reference_headers(),
      .reference_metadata = &stacker.reference_metadata(),
      .accepted_frames = stacker.accepted_frames(),
      .rejected_frames = stacker.rejected_frames(),
      .input_paths = stacker.input_paths(),
      .ledger = {},
      .weight_records = std::nullopt,
      .frame_warps = warps};
  // The metadata's own refusals (a path that is not UTF-8) come before the ledger's.
  if (auto m = ContextMetadata::from_state(source, version_for(source)); !m)
    return std::unexpected(context_write_error(path, std::move(m.error())));
  // An encoding failure is wrapped as a write error for this path.
  std::expected<std::vector<std::byte>, std::string> encoded = replay::encode_ledger(ledger);
  if (!encoded) return std::unexpected(context_write_error(path, encoded.error()));
  const std::vector<std::byte> ledger_bytes = std::move(*encoded);
  std::optional<std::vector<std::byte>> weight_records;
  // Only a weighted accumulator gets weight records; otherwise the section stays absent and writes
  // no bytes.
  if (stacker.accumulator().weighted())
    weight_records = replay::encode_weight_records(replay::weights(ledger));
  source.ledger = ledger_bytes;
  // A span into the local vector, so source must not outlive this call; write uses it before
  // returning.
  if (weight_records) source.weight_records = std::span<const std::byte>(*weight_records);
  return write(path, source);
}

// The callback runs on the ledger bytes and decodes them, then checks them against the
// accepted-frame count; when it never runs, as with version 1 and 2 files, `ledger` stays empty.
std::expected<stack::LiveStacker, Error> open_live_stack(const std::filesystem::path& path) {
  std::optional<stack::Ledger> ledger;
  auto contents =
      read(path,
           [&](std::span<const std::byte> bytes,
               std::uint32_t accepted) -> std::expected<void, std::string> {
             QUORB_ASSIGN_OR_RETURN(stack::Ledger decoded, replay::decode_ledger(bytes));
             QUORB_TRY(replay::validate(decoded, accepted));
             ledger = std::move(decoded);
             return {};
           });
  // The read's Error is returned as is; callback messages reach the caller as read errors.
  QUORB_TRY(contents);
  ContextContents& c = *contents;
  stack::Ledger restored_ledger = ledger ? std::move(*ledger) : stack::Ledger{};
  // Files before version 3 list no admitted frames. The stack still needs its one calibration
  // set for the frames it admits from now on (absent: its masters came with the file).
  if (!ledger) restored_ledger.calibrations.emplace_back(std::nullopt);
  // Weights are attached with the reference's channel count and whether the reference was
  // integrated into the stack.
  if (c.weight_records) {
    // An immediately invoked lambda lets the macros return plain strings, which are wrapped once
    // below.
    const auto attached = [&]() -> std::expected<void, std::string> {
      QUORB_ASSIGN_OR_RETURN(auto records, replay::decode_weight_records(*c.weight_records));
      return replay::attach_weights(restored_ledger, std::move(records), c.reference.channels(),
                                    !c.metadata.external_reference);
    }();
    if (!attached) return std::unexpected(context_read_error(path, attached.error()));
  }
  if (c.frame_warps)
    if (auto r = replay::attach_warps(restored_ledger, std::move(*c.frame_warps)); !r)
      return std::unexpected(context_read_error(path, r.error()));
  // Restore takes everything moved out of `c`, which is not used afterwards.
  auto stacker = stack::LiveStacker::restore(
      stack::LiveStacker::Restored{.options = c.metadata.options,
                                   .input_mode = c.metadata.input_mode,
                                   .reference = std::move(c.reference),
                                   .accumulator = std::move(c.accumulator),
                                   .reference_noise = std::move(c.reference_noise),
                                   .masters = std::move(c.masters),
                                   .ledger = std::move(restored_ledger),
                                   .accepted_frames = c.metadata.accepted_frames,
                                   .rejected_frames = c.metadata.rejected_frames,
                                   .input_paths = std::move(c.input_paths),
                                   .reference_headers = std::move(c.reference_headers),
                                   .reference_metadata = std::move(c.reference_metadata),
                                   .alignment_reference = std::move(c.alignment_image),
                                   .reference_image_path = std::move(c.reference_image_path)});
  // Restore's own refusal is also reported as a read error for this path.
  if (!stacker) return std::unexpected(context_read_error(path, stacker.error().message()));
  return std::move(*stacker);
}

}  // namespace quorb_stacking::context
