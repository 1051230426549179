// Header card values as JSON, for the test-only command-line tools that the oracle tests drive.
#pragma once

#include <cstdio>

#include <nlohmann/json.hpp>

#include "quorb_fits/header.hpp"

namespace quorb_fits {

/// [kind, value]: "logical", "integer", "float" (as "%.17g" text), "string" or "raw".
inline nlohmann::json value_json(const HeaderValue& v) {
  char buf[40];
  switch (v.kind()) {
    case HeaderValue::Kind::kLogical:
      return {"logical", v.logical_value()};
    case HeaderValue::Kind::kInteger:
      return {"integer", v.integer_value()};
    case HeaderValue::Kind::kFloat:
      std::snprintf(buf, sizeof buf, "%.17g", v.float_value());
      return {"float", buf};
    case HeaderValue::Kind::kString:
      return {"string", v.text()};
    case HeaderValue::Kind::kRaw:
      return {"raw", v.text()};
  }
  return {};
}

}  // namespace quorb_fits
