// Quoted forms of the XISF reader.
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf::internal {

std::string option_quoted(const std::string* text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace quorb_xisf::internal
