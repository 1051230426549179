// Satellite catalogs: decoded element sets with their provenance, read from TLE or OMM JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorb_satellites/elements.hpp"
#include "quorb_satellites/error.hpp"

namespace quorb_satellites {

/// Decoded element sets in text order with where they came from.
struct SatelliteCatalog {
  std::optional<double> retrieved_at_unix;  ///< absent for text parsed here
  std::vector<ElementRecord> records;       ///< never empty
  std::string source;                       ///< path, URL or caller-chosen label
  std::string payload_sha256;               ///< of the whole text as given

  /// Two- and three-line element text; broken sets are skipped and their count written once
  /// to standard error; NoRecords when nothing decodes.
  [[nodiscard]] static std::expected<SatelliteCatalog, Error> from_tle_text(std::string text,
                                                                            std::string source);
  /// OMM messages in JSON (one object or an array of objects); Parse or NoRecords on failure.
  [[nodiscard]] static std::expected<SatelliteCatalog, Error> from_omm_json(std::string text,
                                                                            std::string source);
};

}  // namespace quorb_satellites
