// XISF header documents: the element tree and the XML reading that builds it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_xisf/error.hpp"

namespace quorb_xisf {

/// Bytes of a data block.
using Bytes = std::vector<std::uint8_t>;
/// Attributes by name as written, ordered bytewise.
using AttributeMap = std::map<std::string, std::string, std::less<>>;

/// One XML element of a header, owning its children.
struct XisfElement {
  /// Qualified name as written, prefix included.
  std::string name;
  /// Attribute values after XML normalisation.
  AttributeMap attributes;
  /// Child elements in document order.
  std::vector<XisfElement> children;
  /// All character data directly inside the element, concatenated, untrimmed.
  std::string text;
  /// Stored bytes of the element's block, filled by the metadata collector.
  std::optional<Bytes> loaded_block;

  /// The raw value of one attribute, or null.
  [[nodiscard]] const std::string* attribute(std::string_view key) const noexcept {
    const auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : &it->second;
  }
  /// The part of `name` after its last colon.
  [[nodiscard]] std::string_view local_name() const noexcept;
  /// A deep copy.
  [[nodiscard]] XisfElement clone() const { return *this; }
};

namespace xml {

/// Deepest element nesting a header may have.
inline constexpr std::size_t kMaxDepth = 1000;

/// Reads a whole header and returns its root: the first complete top-level element whose local
/// name is `xisf`. Other top-level elements, text outside elements (such as NUL padding) and a
/// second root are ignored; only the five predefined entities exist; document types are refused.
[[nodiscard]] std::expected<XisfElement, XisfError> parse_tree(std::string_view header);

}  // namespace xml
}  // namespace quorb_xisf
