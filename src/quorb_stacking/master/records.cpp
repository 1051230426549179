// Names of the master build records and the callback helpers.
#include "quorb_stacking/master/records.hpp"

namespace quorb_stacking::master {

std::string_view kind_name(MasterKind kind) noexcept {
  switch (kind) {
    case MasterKind::kBias:
      return "bias";
    case MasterKind::kDark:
      return "dark";
    case MasterKind::kFlat:
      return "flat";
  }
  // A value outside the three enumerators, such as one cast from a raw byte, ends here and reads
  // as "bias".
  return "bias";
}

std::string_view kind_card(MasterKind kind) noexcept {
  switch (kind) {
    case MasterKind::kBias:
      return "BIAS";
    case MasterKind::kDark:
      return "DARK";
    case MasterKind::kFlat:
      return "FLAT";
  }
  // A value outside the enumerators reads as "BIAS".
  return "BIAS";
}

std::string_view rejection_name(RejectionMethod method) noexcept {
  switch (method) {
    case RejectionMethod::kNone:
      return "NONE";
    case RejectionMethod::kMedianMad:
      return "MEDIAN_MAD";
    case RejectionMethod::kLeaveOneOut:
      return "LEAVE_ONE_OUT";
  }
  // A value outside the enumerators reads as "NONE".
  return "NONE";
}

std::expected<void, Error> check_cancel(const CancelCallback& cancel) {
  // An empty callback never cancels, so builds without one run to the end.
  if (cancel && cancel()) return std::unexpected(Error::cancelled());
  return {};
}

void report(const ProgressCallback& progress, std::uint64_t done, std::uint64_t total,
            std::uint8_t stage) {
  // An unset callback makes reporting a no-op, so callers report without checking.
  if (progress) progress(MasterProgress{done, total, stage});
}

}  // namespace quorb_stacking::master
