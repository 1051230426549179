// Opens the stored bytes of a finished data block as a reader.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "quorb_xisf/block.hpp"
#include "quorb_xisf/internal/file.hpp"

namespace quorb_xisf::internal {

/// A reader over a block's stored bytes, owning the external file it reads, if any.
struct OpenedBlock {
  std::unique_ptr<File> external;  // heap-held: the reader refers to it
  std::unique_ptr<ByteReader> reader;
};

/// Opens the stored bytes of `block`: an attachment from `unit` (required for attachments), an
/// external file range, or the block's bytes in memory.
[[nodiscard]] std::expected<OpenedBlock, XisfError> open_block(const DataBlock& block,
                                                               const File* unit);

}  // namespace quorb_xisf::internal
