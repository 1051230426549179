// The live stacker: created once from a reference, it keeps everything a stack needs between
// frames and takes further frames one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorb_base/large_buffer.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/fits_metadata.hpp"
#include "quorb_stacking/pipeline/pipeline.hpp"
#include "quorb_stacking/registration/registration.hpp"
#include "quorb_stacking/stack/accumulator.hpp"
#include "quorb_stacking/stack/disposition.hpp"
#include "quorb_stacking/stack/frame_cache.hpp"
#include "quorb_stacking/stack/integration.hpp"
#include "quorb_stacking/stack/ledger.hpp"
#include "quorb_stacking/stack/snapshot.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {

class Renormalizer;

/// An admitted frame re-read from its source and calibrated, not resampled, with its layout.
struct CalibratedFrame {
  quorb_raster::LinearImage image;
  std::optional<image::BayerLayout> layout;
};

/// An admitted frame on the reference grid, normalized, with its layout (none once demosaiced
/// for good).
struct ReplayedFrame {
  quorb_raster::LinearImage image;
  std::optional<image::BayerLayout> layout;
};

/// What the frame cache keeps of an admitted frame.
struct KeptFrame {
  /// The image the cache stores: on Bayer-drizzle stacks the photosites of a Bayer frame (or
  /// the frame itself) resampled by geometry only, else a copy of `registered`.
  quorb_raster::LinearImage photosites;
  /// The frame on the reference grid with an identity normalization (background samples).
  quorb_raster::LinearImage registered;
  /// The cache writes `photosites` with its negative zeros instead of as +0.0.
  bool keep_signed_zeros = false;
};

/// How from_prepared aligns the stack.
struct ReferenceAlignment {
  /// The reference light is its own alignment image and is integrated as the first frame.
  struct Own {
    std::optional<image::BayerLayout> layout;
  };
  /// Frames are registered against a separate image; nothing is integrated at creation.
  struct External {
    quorb_raster::LinearImage alignment;
    std::vector<float> reference_noise;  ///< per channel; empty when unweighted
    registration::Registrar registrar;
  };
  std::variant<Own, External> value;
};

class LiveStacker;

/// What prepare_decoded reads of a stack; safe to share between worker threads.
struct PrepareContext {
  const quorb_raster::LinearImage& reference;
  const registration::Registrar& registrar;
  const calibration::CalibrationMasters& masters;
  const StackOptions& options;
  std::span<const float> reference_noise;
  /// While frames are retained: the stack (for the kept form) and its cache, which each prepared
  /// frame is staged into; null otherwise.
  const LiveStacker* retaining = nullptr;
  FrameCache* cache = nullptr;
};

/// The per-frame preparation of the pipelined push: optional rescaling of a frame declaring
/// bounds 0 and 1 to `normalized_full_scale`, its source record, calibration, impulse
/// suppression and conversion (refusals come back as rejected frames), then prepare_frame,
/// whose error is returned. Touches no shared state.
[[nodiscard]] std::expected<PreparedFrame, Error> prepare_decoded(
    fits::FitsFrame frame, const PrepareContext& context,
    std::optional<float> normalized_full_scale);

class LiveStacker {
 public:
  /// A stack on a reference file: its source record and metadata, the reference calibrated and
  /// converted, then from_prepared with its own alignment; the first ledger entry gets the
  /// reference's source.
  [[nodiscard]] static std::expected<LiveStacker, Error> create(
      fits::FitsFrame reference, calibration::CalibrationMasters masters, StackOptions options);

  /// In order: options check, registrar and reference noise (Own) or the supplied ones
  /// (External), zeroed planes, the reference light integrated as the first frame (Own), one
  /// absent calibration set, the first frame's weight record.
  [[nodiscard]] static std::expected<LiveStacker, Error> from_prepared(
      quorb_raster::LinearImage reference, std::vector<fits::HeaderCard> headers,
      fits::FrameMetadata metadata, calibration::CalibrationMasters masters, StackOptions options,
      bool prepared_only, ReferenceAlignment alignment);

  /// What a saved context gives back to continue a stack.
  struct Restored {
    StackOptions options;
    FrameInputMode input_mode = FrameInputMode::kCalibrateAndPrepare;
    quorb_raster::LinearImage reference;
    Accumulator accumulator;
    std::vector<float> reference_noise;
    calibration::CalibrationMasters masters;
    Ledger ledger;
    std::uint32_t accepted_frames = 0;
    std::uint32_t rejected_frames = 0;
    std::vector<std::filesystem::path> input_paths;
    std::vector<fits::HeaderCard> reference_headers;
    fits::FrameMetadata reference_metadata;
    std::optional<quorb_raster::LinearImage> alignment_reference;
    std::optional<std::filesystem::path> reference_image_path;
  };
  /// A stacker continuing a saved stack: the registrar built from the options' registration
  /// settings on the alignment image (else the reference), the fingerprint computed afresh.
  /// Fails as Registrar::create does.
  [[nodiscard]] static std::expected<LiveStacker, Error> restore(Restored parts);

  /// Calibrates, converts, prepares and integrates one frame. Calibration, conversion and
  /// acceptance failures are rejected dispositions (counted); errors are a stack started from
  /// prepared pixels and the errors of prepare_frame. Does not record the frame's path.
  [[nodiscard]] std::expected<FrameDisposition, Error> push(fits::FitsFrame frame);
  /// FitsFrame::open and push on each path in turn, with the same stack, dispositions and errors,
  /// while a reader thread opens, calibrates and registers the next file (one ahead). `collect`
  /// gets each path's index and disposition in order; the first open or push error ends the run
  /// and is returned. One file after another on a pool worker, with a pool of one thread or for a
  /// prepared-pixels stack.
  [[nodiscard]] std::expected<void, Error> push_fits_in_order(
      std::span<const std::filesystem::path> paths,
      const std::function<void(std::size_t, FrameDisposition)>& collect);
  /// Prepares one frame of linear pixels (already calibrated, in the working form) against the
  /// reference and integrates it: the pixel push, for any input mode. Acceptance failures are
  /// rejected dispositions (counted); errors are those of prepare_frame.
  [[nodiscard]] std::expected<FrameDisposition, Error> push_linear(quorb_raster::LinearImage image);
  /// Receives each path's outcome of a pipelined push, in input order, the path as given.
  using PipelineCollector =
      std::function<void(const std::filesystem::path&, std::variant<FrameDisposition, Error>)>;
  /// Adds many files at once: reading and preparation on worker threads (pool tasks when
  /// called from a pool worker), integration here in input order; the same stack single pushes
  /// in that order give. Fails only for a stack started from prepared pixels or a worker that
  /// ended abnormally; per-path failures go to the collector and the summary's counts.
  /// `stopped`, when given, is asked before each read and preparation: once it answers true,
  /// the paths not yet started fail with "interrupted" (a caller's interrupt, e.g. Ctrl-C).
  [[nodiscard]] std::expected<pipeline::PipelineSummary, Error> push_fits_pipelined(
      std::span<const std::filesystem::path> paths, const pipeline::PipelineOptions& options,
      const PipelineCollector& collector, const std::function<bool()>& stopped = {});
  // Re-reading admitted frames (bodies in reread.cpp).
  /// Fails when the frame has no source, or its file's stamp is no longer the recorded one.
  [[nodiscard]] std::expected<void, Error> source_unchanged(const AdmittedFrame& frame) const;
  /// Reads and calibrates the frame's source with the steps of a push, checking the stamp
  /// before and after reading.
  [[nodiscard]] std::expected<fits::FitsFrame, Error> read_source(
      const AdmittedFrame& frame, const calibration::CalibrationMasters& masters) const;
  /// The working image resampled onto the whole reference grid, its own brightness kept.
  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> register_unnormalized(
      const AdmittedFrame& frame, const quorb_raster::LinearImage& working) const;
  /// Frame `index` on the reference grid without normalization: the cache's kept copy when it
  /// is valid, else re-read from its source and kept in an empty slot.
  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> prepared_into(
      std::size_t index, const AdmittedFrame& frame, const calibration::CalibrationMasters& masters,
      const FrameCache* cache, std::vector<float> spare) const;
  /// Frame `index` prepared as above with the global equivalent of its normalization applied:
  /// the per-frame work of the normalization reference image.
  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> normalization_reference_frame(
      std::size_t index, const calibration::CalibrationMasters& masters,
      const FrameCache* cache) const;
  /// The admitted frames' indices in the order they are tried as the normalization reference:
  /// descending weight mean, or 1 / gain mean without weights; ties keep admission order.
  [[nodiscard]] static std::vector<std::size_t> normalization_reference_order(const Ledger& ledger);
  // Replay of admitted frames for reintegrations and drizzles (bodies in replay_frame.cpp).
  /// The files a pass reads for ledger frame `index`: the kept "frame-{index}.f32" when a
  /// demosaic stack's slot holds one, else the frame's source (none for pixels).
  [[nodiscard]] std::vector<std::filesystem::path> replay_files(std::size_t index,
                                                                const AdmittedFrame& frame,
                                                                const FrameCache* cache) const;
  /// The frame's source re-read and calibrated with `masters`, not resampled, and its layout.
  [[nodiscard]] std::expected<CalibratedFrame, Error> read_calibrated(
      const AdmittedFrame& frame, const calibration::CalibrationMasters& masters) const;
  /// The frame registered onto the reference grid and normalized (the renormalizer's refit when
  /// given, else the ledger's map). Demosaic stacks go through prepared_into (cache or source);
  /// Bayer-drizzle stacks re-read the source and resample the photosites of a Bayer frame.
  [[nodiscard]] std::expected<ReplayedFrame, Error> replay_frame(
      const AdmittedFrame& frame, const calibration::CalibrationMasters& masters, std::size_t index,
      Renormalizer* renormalizer, const FrameCache* cache) const;
  /// The frame re-read, calibrated, converted and registered without normalization, in the
  /// form the frame cache keeps.
  [[nodiscard]] std::expected<KeptFrame, Error> kept_frame(
      const AdmittedFrame& frame, const calibration::CalibrationMasters& masters) const;
  /// `image` (the frame's working image) registered without normalization and its kept form;
  /// `keep_signed_zeros` follows the same rule as kept_frame.
  [[nodiscard]] std::expected<KeptFrame, Error> kept_photosites(
      const AdmittedFrame& frame, const quorb_raster::LinearImage& image,
      const std::optional<image::BayerLayout>& layout) const;
  /// What preparation reads of this stack.
  [[nodiscard]] PrepareContext prepare_context() const noexcept {
    return {reference_,        registrar_,       masters_,
            options_,          reference_noise_, frame_cache_ ? this : nullptr,
            frame_cache_.get()};
  }

  /// Integrates a frame prepared elsewhere (pixel pushes, the pipelined push).
  [[nodiscard]] FrameDisposition integrate_prepared(PreparedFrame prepared);
  /// The integration state, borrowed for one call.
  [[nodiscard]] IntegrationHalf integration_half();

  /// Appends the comparable form of the path (the path itself when it cannot be resolved).
  void record_input_path(const std::filesystem::path& path);
  /// Every path an output of this stack must not overwrite: the recorded inputs in order, the
  /// reference image path, the recorded calibration-master paths and the reference light's file.
  [[nodiscard]] std::vector<std::filesystem::path> protected_paths() const;
  /// Why the stack cannot be reintegrated, or none.
  [[nodiscard]] std::optional<std::string> reintegration_unavailable() const;

  // Frame retention (bodies in retain.cpp).
  /// Turns retention on: a frame cache with one empty slot per admitted frame, the reference
  /// frame kept in slot 0 when it was admitted as the first frame. Does nothing when a cache is
  /// there already or the stack cannot be reintegrated. Fails with "cannot make a directory for
  /// frames kept for reintegration: {}", or with the error of building the reference's kept
  /// image (the new cache is then dropped).
  [[nodiscard]] std::expected<void, Error> retain_frames(
      const std::optional<std::filesystem::path>& scratch_directory);
  /// The frame cache of retained frames, or null.
  [[nodiscard]] FrameCache* frame_cache() const noexcept { return frame_cache_.get(); }
  /// Installs `cache` (tests; retain_frames otherwise). Its slot count must equal the ledger's
  /// length, else std::logic_error.
  void attach_frame_cache(std::unique_ptr<FrameCache> cache);

  /// A snapshot of the running stack (copies of the planes).
  [[nodiscard]] std::expected<StackSnapshot, Error> snapshot() const;
  /// Calls `write` with the samples of the snapshot's image, taken from the stack's own mean
  /// plane without a copy; the stack is unchanged afterwards.
  [[nodiscard]] std::expected<void, Error> write_finished_mean(
      const std::function<std::expected<void, Error>(std::span<const float>)>& write);
  /// Ends the stack: its planes become the snapshot.
  [[nodiscard]] static std::expected<StackSnapshot, Error> into_snapshot(LiveStacker&& stacker);

  [[nodiscard]] const StackOptions& options() const noexcept { return options_; }
  [[nodiscard]] const quorb_raster::LinearImage& reference() const noexcept { return reference_; }
  [[nodiscard]] const registration::Registrar& registrar() const noexcept { return registrar_; }
  [[nodiscard]] const calibration::CalibrationMasters& masters() const noexcept { return masters_; }
  [[nodiscard]] std::span<const float> reference_noise() const noexcept { return reference_noise_; }
  [[nodiscard]] const Accumulator& accumulator() const noexcept { return accumulator_; }
  [[nodiscard]] const Ledger& ledger() const noexcept { return ledger_; }
  [[nodiscard]] Ledger& ledger() noexcept { return ledger_; }
  [[nodiscard]] const std::vector<fits::HeaderCard>& reference_headers() const noexcept {
    return reference_headers_;
  }
  [[nodiscard]] const fits::FrameMetadata& reference_metadata() const noexcept {
    return reference_metadata_;
  }
  [[nodiscard]] const std::vector<std::filesystem::path>& input_paths() const noexcept {
    return input_paths_;
  }
  [[nodiscard]] const std::optional<quorb_raster::LinearImage>& alignment_reference()
      const noexcept {
    return alignment_reference_;
  }
  [[nodiscard]] const std::optional<image::BayerLayout>& reference_layout() const noexcept {
    return reference_layout_;
  }
  [[nodiscard]] const std::optional<std::filesystem::path>& reference_image_path() const noexcept {
    return reference_image_path_;
  }
  void set_reference_image_path(std::filesystem::path path) {
    reference_image_path_ = std::move(path);
  }
  [[nodiscard]] std::uint32_t accepted_frames() const noexcept { return accepted_frames_; }
  [[nodiscard]] std::uint32_t rejected_frames() const noexcept { return rejected_frames_; }
  [[nodiscard]] FrameInputMode input_mode() const noexcept { return input_mode_; }
  [[nodiscard]] bool external_reference() const noexcept { return external_reference_; }
  /// The configuration fingerprint of the options, masters and input mode at creation.
  [[nodiscard]] const std::string& fingerprint() const noexcept { return fingerprint_; }

 private:
  LiveStacker(calibration::CalibrationMasters masters, fits::FrameMetadata metadata,
              StackOptions options, quorb_raster::LinearImage reference,
              registration::Registrar registrar, std::vector<float> reference_noise,
              std::vector<fits::HeaderCard> headers)
      : masters_(std::move(masters)),
        reference_metadata_(std::move(metadata)),
        options_(std::move(options)),
        reference_(std::move(reference)),
        registrar_(std::move(registrar)),
        reference_noise_(std::move(reference_noise)),
        reference_headers_(std::move(headers)) {}

  [[nodiscard]] SnapshotShape snapshot_shape() const noexcept;

  // Frame after frame of one size: freed frame buffers are kept for the next frame while the
  // stack lives. First, so that it ends after every buffer the stack holds.
  quorb_base::LargeBufferReuse buffer_reuse_;
  calibration::CalibrationMasters masters_;
  fits::FrameMetadata reference_metadata_;
  StackOptions options_;
  quorb_raster::LinearImage reference_;
  registration::Registrar registrar_;
  std::vector<float> reference_noise_;
  Accumulator accumulator_;
  std::vector<fits::HeaderCard> reference_headers_;
  std::vector<std::filesystem::path> input_paths_;
  Ledger ledger_;
  std::optional<quorb_raster::LinearImage> alignment_reference_;
  std::unique_ptr<FrameCache> frame_cache_;  // present while frames are retained
  std::optional<std::filesystem::path> reference_image_path_;
  std::optional<image::BayerLayout> reference_layout_;
  std::uint32_t accepted_frames_ = 0;
  std::uint32_t rejected_frames_ = 0;
  FrameInputMode input_mode_ = FrameInputMode::kCalibrateAndPrepare;
  bool external_reference_ = false;
  std::string fingerprint_;
};

/// The plan of per-tile background samples; none unless the stack normalizes by local
/// background.
[[nodiscard]] std::optional<normalization::BackgroundSamples> background_samples(
    const LiveStacker& stacker);

}  // namespace quorb_stacking::stack
