// The master frame builder: bias, dark and flat masters from raw calibration exposures.
#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/master/records.hpp"

namespace quorb_stacking::master {

/// Builds a master from `paths` (in this order): eight validations before any file is read,
/// a reading pass with a read-ahead reader thread, optional dark screening with a
/// re-accumulation pass, then the leave-one-out rejection pass (bias, dark: every accepted input
/// read again) or the flat scratch integration, and assembly. Inputs failing a set check after
/// the first accepted one are skipped and listed. Memory does not grow with the number of
/// inputs. The reader thread is joined and the flat scratch file removed before it returns;
/// callbacks run on the calling thread only.
[[nodiscard]] std::expected<MasterFrame, Error> build_master(
    std::span<const std::filesystem::path> paths, MasterKind kind,
    const MasterBuildOptions& options);

}  // namespace quorb_stacking::master
