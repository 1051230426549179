// Fuzz driver of the rc-astro contract reader: a contract document for one tool, the debug
// texts of its parameters, and the command-line words of every parameter for its default, its
// bounds, values just past them and a value of each other type.
#include <cmath>
#include <limits>
#include <string_view>
#include <variant>

#include "fuzz_input.hpp"
#include "quorb_rcastro/schema.hpp"

namespace {

namespace rc = quorb_rcastro;

void words(const rc::ExternalToolSchema& schema, std::string_view name,
           const rc::ExternalParameterValue& value) {
  (void)rc::debug_text(value);
  (void)rc::parameter_words(schema, "sxt", name, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto schema = rc::parse_schema("sxt", document);
  if (!schema) return 0;
  (void)rc::parameter_words(*schema, "sxt", "no-such-parameter", rc::ExternalParameterValue(1.0));
  for (const auto& p : schema->parameters) {
    (void)rc::debug_text(p.kind);
    words(*schema, p.name, true);
    words(*schema, p.name, std::int64_t{-1});
    words(*schema, p.name, std::numeric_limits<double>::quiet_NaN());
    if (const auto* f = std::get_if<rc::FloatKind>(&p.kind)) {
      for (double v : {f->default_value, f->min, f->max, std::nextafter(f->min, -INFINITY),
                       std::nextafter(f->max, INFINITY)})
        words(*schema, p.name, v);
    } else if (const auto* i = std::get_if<rc::IntKind>(&p.kind)) {
      for (std::int64_t v : {i->default_value, i->min, i->max}) words(*schema, p.name, v);
      if (i->min > std::numeric_limits<std::int64_t>::min())
        words(*schema, p.name, std::int64_t{i->min - 1});
      if (i->max < std::numeric_limits<std::int64_t>::max())
        words(*schema, p.name, std::int64_t{i->max + 1});
    } else if (const auto* b = std::get_if<rc::BoolKind>(&p.kind)) {
      words(*schema, p.name, !b->default_value);
    }
  }
  return 0;
}
