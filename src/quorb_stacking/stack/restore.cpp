// A live stacker rebuilt from the parts of a saved context.
#include "quorb_base/expected.hpp"
#include "quorb_stacking/stack/fingerprint.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::stack {

// The registrar is built from the separate alignment reference when one was saved, and from the
// reference otherwise. This happens before either image is moved into the stacker.
std::expected<LiveStacker, Error> LiveStacker::restore(Restored parts) {
  const quorb_raster::LinearImage& alignment =
      parts.alignment_reference ? *parts.alignment_reference : parts.reference;
  QUORB_ASSIGN_OR_RETURN(registration::Registrar registrar,
                         registration::Registrar::create(alignment, parts.options.registration));
  LiveStacker s(std::move(parts.masters), std::move(parts.reference_metadata),
                std::move(parts.options), std::move(parts.reference), std::move(registrar),
                std::move(parts.reference_noise), std::move(parts.reference_headers));
  s.accumulator_ = std::move(parts.accumulator);
  s.input_paths_ = std::move(parts.input_paths);
  s.ledger_ = std::move(parts.ledger);
  // external_reference_ is true exactly when a separate alignment reference was saved.
  s.external_reference_ = parts.alignment_reference.has_value();
  s.alignment_reference_ = std::move(parts.alignment_reference);
  s.reference_image_path_ = std::move(parts.reference_image_path);
  s.accepted_frames_ = parts.accepted_frames;
  s.rejected_frames_ = parts.rejected_frames;
  s.input_mode_ = parts.input_mode;
  // The fingerprint is recomputed from the restored options, masters and input mode, read from the
  // members they were moved into.
  s.fingerprint_ = stack_configuration_fingerprint(s.options_, s.masters_, s.input_mode_);
  return s;
}

}  // namespace quorb_stacking::stack
