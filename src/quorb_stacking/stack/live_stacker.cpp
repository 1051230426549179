// Live stacker creation, admission of prepared frames, path queries and snapshots.
#include "quorb_stacking/stack/live_stacker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "quorb_base/expected.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/rendezvous.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/noise.hpp"
#include "quorb_stacking/registration/resample.hpp"
#include "quorb_stacking/stack/fingerprint.hpp"

namespace quorb_stacking::stack {
namespace {

// Wraps a message as a stacking-kind Error for the refusals below, which end the call instead of
// rejecting a frame.
Error stacking(std::string message) {
  return Error::with_message(Error::Kind::kStacking, std::move(message));
}

// The photosites of the reference light as the first frame of a Bayer-drizzle stack with a
// layout integrates them; none when the first frame integrates the image itself.
std::expected<std::optional<quorb_raster::LinearImage>, Error> reference_photosites(
    const quorb_raster::LinearImage& reference, const std::optional<image::BayerLayout>& layout,
    const StackOptions& options) {
  // Without a layout, or with any other CFA integration, the first frame integrates the
  // reference's own samples, so none is returned.
  if (!layout || options.cfa_integration != CfaIntegration::kBayerDrizzle) return std::nullopt;
  // Photosites are sampled out of a debayered image, so any channel count but three is an error.
  if (reference.channels() != 3)
    return std::unexpected(stacking("photosite sampling needs a debayered three-channel source"));
  const registration::GridRegion whole{0, 0, reference.width(), reference.height()};
  // The default transform is the same one the reference's own ledger mapping records. Over the
  // whole grid, the sampling built from the layout sets what is read.
  const registration::InverseMap inverse = registration::SimilarityTransform{}.inverse_map();
  QUORB_ASSIGN_OR_RETURN(
      quorb_raster::LinearImage photosites,
      registration::resample_region_with_inverse(reference, reference.width(), reference.height(),
                                                 whole, inverse, registration::Sampling{*layout}));
  return photosites;
}

// Steps shared by push and prepare_decoded: the masters' check and calibration, impulse
// suppression and conversion to the working image. A refusal is the rejected frame.
using Converted = std::pair<quorb_raster::LinearImage, std::optional<image::BayerLayout>>;
std::variant<Converted, FrameRejectionReason> calibrate_and_convert(
    fits::FitsFrame frame, const calibration::CalibrationMasters& masters,
    const StackOptions& options) {
  // The steps run in order and the first failure becomes the rejection. Validating the masters,
  // applying them and suppressing impulses count as calibration failures; a failed conversion
  // counts as an incompatible image. None of these ends the push with an Error.
  if (auto r = masters.validate_light_frame(frame); !r)
    return FrameRejectionReason::calibration_failed(r.error());
  if (auto r = masters.apply(frame.image, frame.exposure, frame.layout()); !r)
    return FrameRejectionReason::calibration_failed(r.error());
  // Impulse suppression runs only when cosmetic options are set. It happens before conversion,
  // with the frame's bayer information.
  if (options.cosmetic) {
    if (auto r = cosmetic::suppress_impulses(frame.image, frame.bayer, *options.cosmetic); !r)
      return FrameRejectionReason::calibration_failed(r.error().message());
  }
  // Conversion consumes the frame; only its image and the layout returned with it are kept.
  auto converted = fits::FitsFrame::into_prepared_with_layout(std::move(frame), options.demosaic);
  if (!converted) return FrameRejectionReason::incompatible_image(converted.error().message());
  return Converted{std::move(converted->first.image), std::move(converted->second)};
}

// The half of a push that reads nothing integration changes: calibration, conversion and
// registration. A refusal is the rejected frame.
using Registered = std::variant<RegisteredFrame, FrameRejectionReason>;
Registered register_converted(std::variant<Converted, FrameRejectionReason> converted,
                              const PrepareContext& context) {
  // A rejection from the earlier steps passes through unchanged, so registration never sees a
  // frame that failed calibration.
  if (auto* reason = std::get_if<FrameRejectionReason>(&converted)) return std::move(*reason);
  auto& [image, layout] = std::get<Converted>(converted);
  // Only the reference, the registrar and the options are read from the context, which is what
  // lets this run on the look-ahead thread.
  return register_for_stack(context.reference, context.registrar, context.options, std::move(image),
                            layout);
}

// The rest of the preparation: resampling, normalization, weighting and, while frames are
// retained, staging.
std::expected<PreparedFrame, Error> prepare_registered_frame(Registered registered,
                                                             const PrepareContext& context,
                                                             std::optional<FrameSource> source) {
  // Rejections become a prepared frame carrying the reason, so they reach integration instead of
  // becoming an Error.
  if (auto* reason = std::get_if<FrameRejectionReason>(&registered))
    return PreparedFrame(std::move(*reason));
  RegisteredFrame& frame = std::get<RegisteredFrame>(registered);
  // The layout is copied out before the frame is moved into preparation.
  const std::optional<image::BayerLayout> layout = frame.layout;
  // Retained frames are staged from the working image, which preparation consumes.
  std::optional<quorb_raster::LinearImage> working;
  // A copy is made only when there is both a cache and a retention policy. prepare_registered
  // consumes the frame, and the staged form is built from this working image.
  if (context.cache != nullptr && context.retaining != nullptr) working = frame.frame;
  QUORB_ASSIGN_OR_RETURN(PreparedFrame prepared,
                         prepare_registered(context.reference, context.registrar, context.options,
                                            context.reference_noise, std::move(frame)));
  if (working && !prepared.rejected()) {
    ReadyFrame& ready = prepared.ready();
    // The probe has no source, an empty weight record and calibration 0. It carries only the new
    // mapping, which is all kept_photosites is told about this frame.
    const AdmittedFrame probe{std::nullopt, ready.mapping, {}, 0};
    // A kept form that cannot be built only leaves the frame unstaged: a reintegration
    // prepares it again from its source.
    if (auto kept = context.retaining->kept_photosites(probe, *working, layout)) {
      // The photosites and their background samples are staged together. If the resulting
      // StagedFrame is dropped without a commit, its files are deleted.
      ready.staged = context.cache->stage(kept->photosites,
                                          context.cache->background_samples(kept->registered),
                                          kept->keep_signed_zeros);
    }
  }
  // The source, read before conversion consumed the frame, is attached only here, after staging.
  return with_source(std::move(prepared), std::move(source));
}

std::expected<PreparedFrame, Error> prepare_converted(
    std::variant<Converted, FrameRejectionReason> converted, const PrepareContext& context,
    std::optional<FrameSource> source) {
  // Registration and preparation chained on one thread, for callers with no look-ahead.
  return prepare_registered_frame(register_converted(std::move(converted), context), context,
                                  std::move(source));
}

// A file after the look-ahead half of its push.
struct OpenedAhead {
  // Taken before calibration consumes the frame, so its path and stamp describe the file as it was
  // opened.
  std::optional<FrameSource> source;
  // Either the registered frame or a rejection; the rest of preparation happens on the integrating
  // thread.
  Registered registered;
};

}  // namespace

std::expected<PreparedFrame, Error> prepare_decoded(fits::FitsFrame frame,
                                                    const PrepareContext& context,
                                                    std::optional<float> normalized_full_scale) {
  // Only a frame whose bounds are exactly (0, 1) is rescaled, and only by a positive, finite full
  // scale. With 65535, a sample of 0.5 becomes 32767.5 and the bounds become (0, 65535).
  if (normalized_full_scale && std::isfinite(*normalized_full_scale) &&
      *normalized_full_scale > 0 && frame.sample_bounds &&
      *frame.sample_bounds == std::pair<double, double>{0.0, 1.0}) {
    const float scale = *normalized_full_scale;
    for (float& v : frame.image.samples()) v *= scale;
    frame.sample_bounds = std::pair<double, double>{0.0, static_cast<double>(scale)};
  }
  // The source is taken after rescaling, so its full scale comes from the new bounds: (0, 65535)
  // gives 65535.
  std::optional<FrameSource> source = FrameSource::of(frame);
  return prepare_converted(
      calibrate_and_convert(std::move(frame), context.masters, context.options), context,
      std::move(source));
}

std::expected<LiveStacker, Error> LiveStacker::create(fits::FitsFrame reference,
                                                      calibration::CalibrationMasters masters,
                                                      StackOptions options) {
  // The source and metadata are read before prepare_reference consumes the frame.
  std::optional<FrameSource> source = FrameSource::of(reference);
  fits::FrameMetadata metadata = reference.metadata();
  QUORB_ASSIGN_OR_RETURN(auto prepared, prepare_reference(std::move(reference), masters, options));
  auto& [frame, layout] = prepared;
  // false marks the stack as calibrating and preparing, so push accepts raw frames. Own alignment
  // makes from_prepared build its registrar and admit the reference as frame 0.
  QUORB_ASSIGN_OR_RETURN(LiveStacker s,
                         from_prepared(std::move(frame.image), std::move(frame.cards),
                                       std::move(metadata), std::move(masters), std::move(options),
                                       false, ReferenceAlignment{ReferenceAlignment::Own{layout}}));
  // from_prepared admits frame 0 without a source; the reference light's file is attached here so
  // reintegration and protected_paths can find it.
  if (!s.ledger_.frames.empty()) s.ledger_.frames[0].source = std::move(source);
  return s;
}

std::expected<FrameDisposition, Error> LiveStacker::push(fits::FitsFrame frame) {
  // A stack started from prepared pixels has no calibration path, so raw frames are refused with
  // an error rather than rejected.
  if (input_mode_ == FrameInputMode::kPreparedOnly)
    return std::unexpected(
        stacking("this stack was started from prepared pixels; use push_linear for every later "
                 "frame"));
  std::optional<FrameSource> source = FrameSource::of(frame);
  QUORB_ASSIGN_OR_RETURN(
      PreparedFrame prepared,
      prepare_converted(calibrate_and_convert(std::move(frame), masters_, options_),
                        prepare_context(), std::move(source)));
  // Calibration, registration, preparation and integration all run on the caller's thread here.
  return integrate_prepared(std::move(prepared));
}

std::expected<void, Error> LiveStacker::push_fits_in_order(
    std::span<const std::filesystem::path> paths,
    const std::function<void(std::size_t, FrameDisposition)>& collect) {
  // The look-ahead is a thread of its own, so a pool of one thread reads each file in turn.
  if (input_mode_ == FrameInputMode::kPreparedOnly || quorb_base::pool::is_worker() ||
      quorb_base::pool::thread_count() < 2 || paths.size() < 2) {
    // In the sequential path each file is opened and then pushed. The first open or push error
    // returns at once, and frames already integrated stay in the stack; in prepared-only mode the
    // first push already fails.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      QUORB_ASSIGN_OR_RETURN(fits::FitsFrame frame, fits::FitsFrame::open(paths[i]));
      QUORB_ASSIGN_OR_RETURN(FrameDisposition d, push(std::move(frame)));
      // collect receives each disposition with its index into paths, in order.
      collect(i, std::move(d));
    }
    return {};
  }
  using Item = std::expected<OpenedAhead, Error>;
  // Built once, so both threads see the same reference, registrar, masters and options.
  const PrepareContext context = prepare_context();
  // Carries one item per path, in path order, from the reader to this thread.
  quorb_base::Rendezvous<Item> channel;
  // Written only by the reader and read only after it is joined.
  std::exception_ptr failure;
  // The reader reads only what integration leaves alone: the reference, registrar, masters and
  // options.
  std::jthread reader([&] {
    try {
      for (const std::filesystem::path& path : paths) {
        // Opening, calibration, conversion and registration of a file run on the reader while this
        // thread finishes an earlier one.
        Item item = [&]() -> Item {
          QUORB_ASSIGN_OR_RETURN(fits::FitsFrame frame, fits::FitsFrame::open(path));
          std::optional<FrameSource> source = FrameSource::of(frame);
          return OpenedAhead{
              std::move(source),
              register_converted(
                  calibrate_and_convert(std::move(frame), context.masters, context.options),
                  context)};
        }();
        // A failed open is still sent so the receiver can return its error; the reader then stops,
        // since later files would not be used.
        const bool last = !item;  // nothing after a failed open is used
        // A failed send means this side has closed its receiver, after an early return, so reading
        // stops.
        if (!channel.send(std::move(item)) || last) break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Closed after the loop or after an exception, so a receive still waiting returns none instead
    // of waiting for ever.
    channel.close_sender();
  });
  auto stop_reader = [&] {
    // The receiver is closed before the join, so the reader's next send fails and its loop ends.
    channel.close_receiver();
    if (reader.joinable()) reader.join();
  };
  // Runs stop_reader on every early return from the macros below, so the thread never outlives the
  // locals it captures by reference.
  struct StopOnExit {
    const decltype(stop_reader)& stop;
    ~StopOnExit() { stop(); }
  } on_exit{stop_reader};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::optional<Item> item = channel.receive();
    if (!item) break;  // the reader ended by an exception
    // An open failure ends the call with its error; the guard then stops and joins the reader.
    if (!*item) return std::unexpected(std::move(item->error()));
    QUORB_ASSIGN_OR_RETURN(PreparedFrame prepared,
                           prepare_registered_frame(std::move((*item)->registered), context,
                                                    std::move((*item)->source)));
    // Integration runs only on this thread and in path order, so the ledger and accumulator are
    // changed by one thread only.
    collect(i, integrate_prepared(std::move(prepared)));
  }
  // Joined explicitly before failure is read, since only the reader writes it; the guard's later
  // call finds the thread already joined.
  stop_reader();
  // A reader exception is rethrown here, after every item it sent earlier has been integrated.
  if (failure) std::rethrow_exception(failure);
  return {};
}

std::expected<FrameDisposition, Error> LiveStacker::push_linear(quorb_raster::LinearImage image) {
  // Pixels skip calibration, and no FrameSource is taken for them.
  QUORB_ASSIGN_OR_RETURN(PreparedFrame prepared,
                         prepare_frame(reference_, registrar_, options_, reference_noise_,
                                       std::move(image), std::nullopt));
  return integrate_prepared(std::move(prepared));
}

std::expected<LiveStacker, Error> LiveStacker::from_prepared(
    quorb_raster::LinearImage reference, std::vector<fits::HeaderCard> headers,
    fits::FrameMetadata metadata, calibration::CalibrationMasters masters, StackOptions options,
    bool prepared_only, ReferenceAlignment alignment) {
  // Options are validated before anything is built from them.
  QUORB_TRY(options.validate());
  const bool weighted = options.weighting.weighted();
  auto* external = std::get_if<ReferenceAlignment::External>(&alignment.value);
  std::optional<image::BayerLayout> layout;
  std::optional<registration::Registrar> registrar;
  std::vector<float> noise;
  std::optional<quorb_raster::LinearImage> alignment_image;
  // With an external alignment the caller supplies the registrar, noise and alignment image, and
  // the reference itself is not admitted as frame 0.
  if (external != nullptr) {
    // The caller's noise gets the check an own reference gets, so that the stack can be saved.
    if (weighted &&
        (external->reference_noise.size() != reference.channels() ||
         !std::all_of(external->reference_noise.begin(), external->reference_noise.end(),
                      [](float v) { return std::isfinite(v) && v > 0; })))
      return std::unexpected(
          stacking("frame weighting needs a reference frame whose noise can be measured"));
    registrar.emplace(std::move(external->registrar));
    // An unweighted stack keeps no reference noise, even when the caller supplied some.
    noise = weighted ? std::move(external->reference_noise) : std::vector<float>{};
    alignment_image.emplace(std::move(external->alignment));
  } else {
    // For its own reference the stack builds the registrar from the reference and measures noise
    // only when weighting is on.
    layout = std::get<ReferenceAlignment::Own>(alignment.value).layout;
    QUORB_ASSIGN_OR_RETURN(registrar,
                           registration::Registrar::create(reference, options.registration));
    if (weighted) {
      QUORB_ASSIGN_OR_RETURN(noise, noise::measure_reference_noise(reference));
    }
  }

  LiveStacker s(std::move(masters), std::move(metadata), options, std::move(reference),
                std::move(*registrar), std::move(noise), std::move(headers));
  // The accumulator has one entry per reference sample, and weighting fixed at creation.
  s.accumulator_ = Accumulator(s.reference_.samples().size(), weighted);
  if (external == nullptr) {
    // The reference is integrated as the first frame without rejection: its photosites under Bayer
    // drizzle with a layout, otherwise its own samples.
    QUORB_ASSIGN_OR_RETURN(const std::optional<quorb_raster::LinearImage> photosites,
                           reference_photosites(s.reference_, layout, s.options_));
    (void)s.accumulator_.integrate(photosites ? photosites->samples() : s.reference_.samples(),
                                   RejectionMode::none(), std::nullopt);
    // Frame 0's mapping uses the default transform and identity normalization on the reference
    // grid.
    QUORB_ASSIGN_OR_RETURN(
        registration::RegisteredFrameMapping mapping,
        registration::RegisteredFrameMapping::create(
            s.reference_.width(), s.reference_.height(), registration::SimilarityTransform{},
            normalization::NormalizationMap::identity(s.reference_)));
    // Admitted without a source (create attaches one), with an empty weight record and calibration
    // set 0, the set added below.
    s.ledger_.frames.push_back(AdmittedFrame{std::nullopt, std::move(mapping), {}, 0});
    s.accepted_frames_ = 1;
  }
  s.alignment_reference_ = std::move(alignment_image);
  // Every stack starts with one absent set, standing for the masters passed in memory; frame 0 and
  // current_calibration both refer to index 0.
  s.ledger_.calibrations.emplace_back(std::nullopt);
  // A weighted stack records the reference noise on frame 0 with a weight of 1 per channel; three
  // channels give {1, 1, 1}.
  if (!s.reference_noise_.empty() && !s.ledger_.frames.empty())
    s.ledger_.frames[0].weight_record = {s.reference_noise_,
                                         std::vector<float>(s.reference_noise_.size(), 1.0f)};
  s.reference_layout_ = layout;
  s.input_mode_ =
      prepared_only ? FrameInputMode::kPreparedOnly : FrameInputMode::kCalibrateAndPrepare;
  s.external_reference_ = external != nullptr;
  // Computed last, from the final options, masters and input mode.
  s.fingerprint_ = stack_configuration_fingerprint(s.options_, s.masters_, s.input_mode_);
  return s;
}

// Borrows the state that integration changes, so each integrate_prepared works directly on this
// stacker.
IntegrationHalf LiveStacker::integration_half() {
  return IntegrationHalf{accumulator_, options_, accepted_frames_,  rejected_frames_,
                         input_paths_, ledger_,  frame_cache_.get()};
}

FrameDisposition LiveStacker::integrate_prepared(PreparedFrame prepared) {
  return integration_half().integrate(std::move(prepared));
}

void LiveStacker::record_input_path(const std::filesystem::path& path) {
  // Stored in the form path_identity gives, the same form used for the masters and the reference
  // light in protected_paths.
  input_paths_.push_back(quorb_base::paths::path_identity(path));
}

std::vector<std::filesystem::path> LiveStacker::protected_paths() const {
  std::vector<std::filesystem::path> out = input_paths_;
  if (reference_image_path_) out.push_back(*reference_image_path_);
  // Calibration masters and the reference light are never outputs either.
  for (const auto& set : ledger_.calibrations) {
    if (!set) continue;
    for (const auto* p : {&set->bias, &set->dark, &set->flat})
      if (*p) out.push_back(quorb_base::paths::path_identity(**p));
  }
  // With an external reference, frames[0] is the first pushed frame rather than the reference
  // light, so it is skipped here.
  if (!external_reference_ && !ledger_.frames.empty() && ledger_.frames[0].source)
    out.push_back(quorb_base::paths::path_identity(ledger_.frames[0].source->path));
  return out;
}

std::optional<std::string> LiveStacker::reintegration_unavailable() const {
  // A ledger whose length differs from the accepted count cannot list every admitted frame, so
  // reintegration is refused.
  if (ledger_.frames.size() != accepted_frames_)
    return "this stack was resumed from a context saved before admitted frames were recorded; "
           "rebuild it to reintegrate";
  // The same index current_calibration gives: the last set, or 0 when there is none.
  const std::size_t current = ledger_.calibrations.empty() ? 0 : ledger_.calibrations.size() - 1;
  for (std::size_t i = 0; i < ledger_.frames.size(); ++i) {
    const AdmittedFrame& f = ledger_.frames[i];
    // Messages count from one, so frames[0] is "admitted frame 1".
    const std::string number = std::to_string(i + 1);
    if (!f.source)
      return "admitted frame " + number + " was supplied as pixels rather than read from a file";
    // A frame is refused only when its set is an older, absent one, meaning in-memory masters that
    // were since replaced. The current set, recorded sets and indexes past the end pass this
    // check.
    if (f.calibration != current && f.calibration < ledger_.calibrations.size() &&
        !ledger_.calibrations[f.calibration])
      return "admitted frame " + number +
             " was calibrated with masters supplied in memory that have since been replaced";
  }
  return std::nullopt;
}

SnapshotShape LiveStacker::snapshot_shape() const noexcept {
  // One shape, taken from the reference dimensions and the frame counts, serves all three snapshot
  // paths below.
  return {reference_.width(),       reference_.height(), reference_.channels(),
          options_.cfa_integration, accepted_frames_,    rejected_frames_};
}

std::expected<StackSnapshot, Error> LiveStacker::snapshot() const {
  return snapshot_of(accumulator_, snapshot_shape());
}

std::expected<void, Error> LiveStacker::write_finished_mean(
    const std::function<std::expected<void, Error>(std::span<const float>)>& write) {
  // The write callback gets the finished mean built from the accumulator's mean and coverage.
  return with_finished_mean(accumulator_.mean.span(), accumulator_.coverage.span(),
                            snapshot_shape(), write);
}

std::expected<StackSnapshot, Error> LiveStacker::into_snapshot(LiveStacker&& stacker) {
  // The shape is read before the move, while the stacker still holds its reference and counts.
  const SnapshotShape shape = stacker.snapshot_shape();
  // The local takes over the whole stacker, so its remaining state is released when this returns.
  LiveStacker gone = std::move(stacker);
  return stack::into_snapshot(std::move(gone.accumulator_), shape);
}

std::optional<normalization::BackgroundSamples> background_samples(const LiveStacker& stacker) {
  const auto& mode = stacker.options().normalization;
  // Background samples exist only under local-background normalization; they are planned over the
  // reference's dimensions and the mode's tile size.
  if (mode.kind != normalization::NormalizationMode::Kind::kLocalBackground) return std::nullopt;
  const quorb_raster::LinearImage& ref = stacker.reference();
  return normalization::BackgroundSamples::plan(ref.width(), ref.height(), ref.channels(),
                                                mode.tile_size);
}

}  // namespace quorb_stacking::stack
