// Opening a live stack against a separate reference image.
#include "quorb_stacking/stack/open_reference.hpp"

#include <memory>
#include <optional>

#include "quorb_base/expected.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/noise.hpp"
#include "quorb_stacking/registration/registration.hpp"
#include "quorb_stacking/stack/prepare.hpp"

namespace quorb_stacking::stack {

namespace {

// Builds the kStacking error shared by both immediate failures in open_on_reference_image. The
// rejection text is appended after a fixed prefix.
Error not_aligned(const std::string& reason) {
  return Error::with_message(
      Error::Kind::kStacking,
      "channel reference could not be aligned to the reference image: " + reason);
}

}  // namespace

std::expected<OpenedOnReference, Error> open_on_reference_image(
    const std::filesystem::path& reference_image,
    const std::vector<std::filesystem::path>& candidates,
    const calibration::CalibrationMasters& masters, const StackOptions& options) {
  using fits::FitsFrame;
  // The reference image is only read here; the masters are applied to the candidates, never to it.
  // A read failure is reported before any options error.
  QUORB_ASSIGN_OR_RETURN(FitsFrame ref, FitsFrame::open(reference_image));
  QUORB_TRY(options.validate());
  // The layout half of the pair is not used; only the converted frame serves as the alignment grid
  // and registrar source.
  QUORB_ASSIGN_OR_RETURN(auto converted,
                         FitsFrame::into_prepared_with_layout(std::move(ref), options.demosaic));
  FitsFrame& alignment = converted.first;
  QUORB_ASSIGN_OR_RETURN(auto registrar,
                         registration::Registrar::create(alignment.image, options.registration));
  // Holds the position and rejection text of each candidate refused on a non-fatal rejection.
  std::vector<std::pair<std::size_t, std::string>> skipped;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A candidate that cannot be read, calibrated or prepared ends the whole call rather than
    // being skipped.
    QUORB_ASSIGN_OR_RETURN(FitsFrame light, FitsFrame::open(candidates[i]));
    // The metadata is taken before `light` is moved into prepare_reference.
    fits::FrameMetadata metadata = light.metadata();
    QUORB_ASSIGN_OR_RETURN(auto prepared, prepare_reference(std::move(light), masters, options));
    std::vector<float> noise;
    // Under weighting, the candidate's own noise is passed as reference_noise and later kept in
    // the external alignment. Otherwise it stays empty.
    if (options.weighting.weighted()) {
      QUORB_ASSIGN_OR_RETURN(noise, noise::measure_reference_noise(prepared.first.image));
    }
    QUORB_ASSIGN_OR_RETURN(PreparedFrame registered,
                           prepare_frame(alignment.image, registrar, options, noise,
                                         std::move(prepared.first.image), prepared.second));
    if (registered.rejected()) {
      const FrameRejectionReason& reason = registered.rejection();
      // An incompatible image is fatal at once, as is any refusal when only one candidate exists.
      // Other refusals are recorded and the next candidate is tried.
      if (reason.kind() == FrameRejectionReason::Kind::kIncompatibleImage || candidates.size() == 1)
        return std::unexpected(not_aligned(reason.message()));
      skipped.emplace_back(i, reason.message());
      continue;
    }
    std::unique_ptr<ReadyFrame> ready = std::move(registered).take_ready();
    // The registrar is moved out only on this path, which returns, so later iterations never see
    // it moved.
    ReferenceAlignment external{
        ReferenceAlignment::External{alignment.image, std::move(noise), std::move(registrar)}};
    QUORB_ASSIGN_OR_RETURN(
        LiveStacker s, LiveStacker::from_prepared(std::move(ready->image), alignment.cards,
                                                  std::move(metadata), masters, options,
                                                  /*prepared_only=*/false, std::move(external)));
    // `i` is the candidate that opened the stack, and `skipped` lists only earlier ones.
    return OpenedOnReference{std::move(s), i, std::move(skipped)};
  }
  // Reached when every candidate was refused, or when `candidates` is empty. In that case the
  // message reads "none of 0" with an empty first reason.
  return std::unexpected(Error::with_message(
      Error::Kind::kStacking, "none of " + std::to_string(candidates.size()) +
                                  " channel references could be aligned to the reference image; "
                                  "the first: " +
                                  (skipped.empty() ? std::string() : skipped.front().second)));
}

}  // namespace quorb_stacking::stack
