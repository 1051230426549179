// The ledger's byte forms as the context file carries them.
#pragma once

#include "quorb_stacking/context/live.hpp"

namespace quorb_stacking::replay {

/// The ledger section (checked against the accepted frame count), the weight-records section
/// and the warps, through the ledger's own writers, readers and checks.
[[nodiscard]] context::LedgerCodec ledger_codec();

}  // namespace quorb_stacking::replay
