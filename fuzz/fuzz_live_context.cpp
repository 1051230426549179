// Fuzz driver of the live-stack context reader (every version, with its ledger, weight and warp
// sections): the container read with the ledger check, then the whole reopening as a stacker.
// An input that is the magic and version word followed by a bare payload (no zstd frame) is
// read once more with the payload put into a frame, so that mutants reach the metadata and the
// sections behind the frame's checksum.
#include <zstd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_stacking/context/container.hpp"
#include "quorb_stacking/context/live.hpp"
#include "quorb_stacking/replay/ledger_sections.hpp"

namespace {

namespace context = quorb_stacking::context;

void read_context(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".ctx");
  const context::LedgerCheck check =
      [](std::span<const std::byte> bytes,
         std::uint32_t accepted) -> std::expected<void, std::string> {
    QUORB_ASSIGN_OR_RETURN(const quorb_stacking::stack::Ledger ledger,
                           quorb_stacking::replay::decode_ledger(bytes));
    return quorb_stacking::replay::validate(ledger, accepted);
  };
  if (auto contents = context::read(input.path(), check)) (void)contents->view();
  if (auto stack = context::open_live_stack(input.path())) (void)stack->snapshot();
}

// The bytes of a file whose payload is `payload`, framed as a save frames it.
std::vector<std::uint8_t> framed(const std::uint8_t* head, const std::uint8_t* payload,
                                 std::size_t size) {
  std::vector<std::uint8_t> out(12 + ZSTD_compressBound(size));
  std::memcpy(out.data(), head, 12);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) std::abort();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  const std::size_t n = ZSTD_compress2(cctx, out.data() + 12, out.size() - 12, payload, size);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) std::abort();
  out.resize(12 + n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_context(data, size);
  constexpr std::string_view kFrameMagic = "\x28\xb5\x2f\xfd";
  if (size >= 16 && std::memcmp(data, context::kMagic.data(), 8) == 0 &&
      std::memcmp(data + 12, kFrameMagic.data(), 4) != 0) {
    const std::vector<std::uint8_t> file = framed(data, data + 12, size - 12);
    read_context(file.data(), file.size());
  }
  return 0;
}
