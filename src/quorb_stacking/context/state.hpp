// What a context file holds of a live stack: the borrowed view a save reads and the owned parts
// an open gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quorb_fits/header.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/context/metadata.hpp"
#include "quorb_stacking/fits_metadata.hpp"
#include "quorb_stacking/registration/warp.hpp"
#include "quorb_stacking/stack/accumulator.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::context {

/// The parts of a live stack that a save writes, borrowed from the stack for the call.
struct ContextSource {
  const stack::StackOptions& options;
  stack::FrameInputMode input_mode;
  /// The registration reference image; the planes have one value per sample of it.
  const quorb_raster::LinearImage& reference;
  /// Mean, second moment, coverage, rejection and, for a weighted stack, the weight sums.
  const stack::Accumulator& accumulator;
  /// One value per reference channel for a weighted stack, else empty.
  std::span<const float> reference_noise;
  const calibration::CalibrationMasters& masters;
  /// The stack integrated its own reference frame (no external alignment reference).
  bool reference_integrated = true;
  const quorb_raster::LinearImage* alignment_image = nullptr;
  const std::filesystem::path* reference_image_path = nullptr;
  std::span<const quorb_fits::HeaderCard> reference_headers;
  const fits::FrameMetadata* reference_metadata = nullptr;
  std::uint32_t accepted_frames = 0;
  std::uint32_t rejected_frames = 0;
  std::span<const std::filesystem::path> input_paths;
  /// The admitted-frame ledger in its compact binary form.
  std::span<const std::byte> ledger;
  /// The frame weight records in their compact binary form (weighted stacks).
  std::optional<std::span<const std::byte>> weight_records;
  /// One entry per admitted frame, in ledger order.
  std::span<const std::optional<registration::PolynomialWarp>> frame_warps;
};

/// Everything an open restored, checked and ready to rebuild a stacker from.
struct ContextContents {
  std::uint32_t version = 0;
  ContextMetadata metadata;
  quorb_raster::LinearImage reference;
  stack::Accumulator accumulator;
  std::vector<float> reference_noise;
  calibration::CalibrationMasters masters;
  std::optional<quorb_raster::LinearImage> alignment_image;
  std::optional<std::filesystem::path> reference_image_path;
  std::vector<quorb_fits::HeaderCard> reference_headers;
  /// The saved metadata, or the one derived from the header cards when none was saved.
  fits::FrameMetadata reference_metadata;
  std::vector<std::filesystem::path> input_paths;
  /// Versions 3 and 4; empty for older files.
  std::vector<std::byte> ledger;
  /// Version 4.
  std::optional<std::vector<std::byte>> weight_records;
  /// Present when the metadata says frame warps follow.
  std::optional<std::vector<std::optional<registration::PolynomialWarp>>> frame_warps;

  /// The contents seen as a stack to save again.
  [[nodiscard]] ContextSource view() const;
};

}  // namespace quorb_stacking::context
