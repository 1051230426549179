// Byte forms of the admitted-frame ledger's context sections and the checks of a read ledger.
#include "quorb_stacking/replay/ledger_sections.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "quorb_base/compact.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_stacking::replay {
namespace {

using quorb_base::compact::DecodeError;
using quorb_base::compact::Reader;
using quorb_base::compact::Writer;

std::string text_of(DecodeError e) {
  return e.message();
}

// Reads a value and returns early on failure, turning the reader's DecodeError into its message
// text.
#define QUORB_READ(lhs, expr) QUORB_ASSIGN_OR_RETURN_MAPPED(lhs, expr, text_of)

// The fewest bytes one frame of the ledger section can take: the option byte, the set index,
// the mapping's version, size and transform, the map's version, six sizes and two list counts.
constexpr std::size_t kMinFrameBytes = 1 + 1 + 1 + 2 + 4 * 8 + 1 + 6 + 1 + 1;

// Writes the path's native string only when it is valid UTF-8; otherwise nothing is written, and
// false makes encode_ledger refuse the whole ledger.
bool put_path(Writer& w, const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!quorb_base::is_valid_utf8(native)) return false;
  w.text(native);
  return true;
}

// A list is a varint count followed by that many fixed-width values, e.g. {1.0f, 2.0f} is a count
// of 2 then two floats.
void put_f32_list(Writer& w, std::span<const float> values) {
  w.varint(values.size());
  for (const float v : values) w.f32(v);
}

void put_f64_list(Writer& w, std::span<const double> values) {
  w.varint(values.size());
  for (const double v : values) w.f64(v);
}

// Reverses put_f32_list. The count is read with 4 as each item's size before reserve runs, and any
// short read stops the list with an error.
std::expected<std::vector<float>, std::string> read_f32_list(Reader& r) {
  QUORB_READ(const std::uint64_t n, r.count(4));
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QUORB_READ(const float v, r.f32());
    out.push_back(v);
  }
  return out;
}

// Same as read_f32_list, with 8 bytes per item.
std::expected<std::vector<double>, std::string> read_f64_list(Reader& r) {
  QUORB_READ(const std::uint64_t n, r.count(8));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QUORB_READ(const double v, r.f64());
    out.push_back(v);
  }
  return out;
}

// An option tag, then text only when the tag is set; an absent tag gives an empty optional.
std::expected<std::optional<std::filesystem::path>, std::string> read_optional_path(Reader& r) {
  QUORB_READ(const bool present, r.option_tag());
  if (!present) return std::optional<std::filesystem::path>();
  QUORB_READ(std::string text, r.text());
  return std::optional<std::filesystem::path>(std::filesystem::path(std::move(text)));
}

// Reads the fields in the same order that encode_ledger writes them: the optional source (path,
// optional full scale, optional stamp), the calibration index, the mapping's version and reference
// size, the transform, then the normalization map with its gain and offset lists.
std::expected<stack::AdmittedFrame, std::string> read_frame(Reader& r) {
  std::optional<stack::FrameSource> source;
  QUORB_READ(const bool has_source, r.option_tag());
  if (has_source) {
    stack::FrameSource s;
    QUORB_READ(std::string path, r.text());
    s.path = std::filesystem::path(std::move(path));
    QUORB_READ(const bool has_scale, r.option_tag());
    if (has_scale) {
      QUORB_READ(const float scale, r.f32());
      s.normalized_full_scale = scale;
    }
    QUORB_READ(const bool has_stamp, r.option_tag());
    if (has_stamp) {
      stack::SourceStamp stamp;
      QUORB_READ(stamp.length, r.u64());
      QUORB_READ(stamp.modified_seconds, r.u64());
      QUORB_READ(stamp.modified_nanos, r.u32());
      s.stamp = stamp;
    }
    source = std::move(s);
  }
  QUORB_READ(const std::uint32_t calibration, r.u32());
  QUORB_READ(const std::uint32_t schema, r.u32());
  QUORB_READ(const std::uint64_t ref_w, r.u64());
  QUORB_READ(const std::uint64_t ref_h, r.u64());
  registration::SimilarityTransform t;
  QUORB_READ(t.scale, r.f64());
  QUORB_READ(t.rotation, r.f64());
  QUORB_READ(t.translation_x, r.f64());
  QUORB_READ(t.translation_y, r.f64());
  normalization::NormalizationMap map;
  QUORB_READ(map.schema_version, r.u32());
  QUORB_READ(map.width, r.u64());
  QUORB_READ(map.height, r.u64());
  QUORB_READ(map.channels, r.u64());
  QUORB_READ(map.tile_size, r.u64());
  QUORB_READ(map.tiles_x, r.u64());
  QUORB_READ(map.tiles_y, r.u64());
  QUORB_ASSIGN_OR_RETURN(map.gains, read_f32_list(r));
  QUORB_ASSIGN_OR_RETURN(map.offsets, read_f32_list(r));
  // The map is checked before from_fields, so a bad map fails as a decode error instead of being
  // built into a mapping; the finished mapping is then checked on its own.
  if (!map.validate()) return std::unexpected(std::string(kRefusedWhileDecoding));
  auto mapping =
      registration::RegisteredFrameMapping::from_fields(schema, ref_w, ref_h, t, std::move(map));
  if (!mapping.validate()) return std::unexpected(std::string(kRefusedWhileDecoding));
  // The weight record stays empty here; attach_weights fills it from the separate weight-records
  // section.
  return stack::AdmittedFrame{std::move(source), std::move(mapping), {}, calibration};
}

// Noise may be exactly zero or finite and positive; negatives, NaN and infinities fail.
bool valid_noise(float v) {
  return v == 0.0f || (v > 0.0f && std::isfinite(v));
}

// Weights must be finite and strictly positive, so a zero weight fails even though zero noise
// passes.
bool valid_weight(float v) {
  return v > 0.0f && std::isfinite(v);
}

// Passes only when both lists hold one value per channel and every value is in range. When
// first_weighted is set, every weight must also equal 1.0f. With 3 channels, weights {1, 0.5, 1}
// pass for most frames but fail for the first frame of a weighted stack.
bool valid_record(const stack::FrameWeightRecord& rec, std::size_t channels, bool first_weighted) {
  if (rec.noise.size() != channels || rec.weights.size() != channels) return false;
  for (const float v : rec.noise) {
    if (!valid_noise(v)) return false;
  }
  for (const float v : rec.weights) {
    if (!valid_weight(v) || (first_weighted && v != 1.0f)) return false;
  }
  return true;
}

}  // namespace

// Writes a varint frame count and each frame's fields, then a varint count of calibration sets.
// Each set is an option tag, then bias, dark and flat as optional paths, then an optional dark
// exposure. Weight records and warps are not written here. A path that is not valid UTF-8 makes
// the whole call return the refusal, with no bytes.
std::expected<std::vector<std::byte>, std::string> encode_ledger(const stack::Ledger& ledger) {
  const auto refused = [] { return std::unexpected(std::string(kRefusedWhileEncoding)); };
  Writer w;
  w.varint(ledger.frames.size());
  for (const stack::AdmittedFrame& f : ledger.frames) {
    w.option_tag(f.source.has_value());
    if (f.source) {
      if (!put_path(w, f.source->path)) return refused();
      w.option_tag(f.source->normalized_full_scale.has_value());
      if (f.source->normalized_full_scale) w.f32(*f.source->normalized_full_scale);
      w.option_tag(f.source->stamp.has_value());
      if (f.source->stamp) {
        w.varint(f.source->stamp->length);
        w.varint(f.source->stamp->modified_seconds);
        w.varint(f.source->stamp->modified_nanos);
      }
    }
    // The calibration index goes before the mapping, the order read_frame expects.
    w.varint(f.calibration);
    const auto& m = f.mapping;
    w.varint(m.schema_version());
    w.varint(m.reference_width());
    w.varint(m.reference_height());
    w.f64(m.transform().scale);
    w.f64(m.transform().rotation);
    w.f64(m.transform().translation_x);
    w.f64(m.transform().translation_y);
    const auto& n = m.normalization();
    w.varint(n.schema_version);
    w.varint(n.width);
    w.varint(n.height);
    w.varint(n.channels);
    w.varint(n.tile_size);
    w.varint(n.tiles_x);
    w.varint(n.tiles_y);
    put_f32_list(w, n.gains);
    put_f32_list(w, n.offsets);
  }
  w.varint(ledger.calibrations.size());
  for (const auto& set : ledger.calibrations) {
    w.option_tag(set.has_value());
    if (!set) continue;
    // Bias, dark and flat are written in this fixed order, each as an option tag and a path, and
    // decode_ledger reads them back in the same order.
    for (const auto* p : {&set->bias, &set->dark, &set->flat}) {
      w.option_tag(p->has_value());
      if (*p && !put_path(w, **p)) return refused();
    }
    w.option_tag(set->dark_exposure_seconds.has_value());
    if (set->dark_exposure_seconds) w.f64(*set->dark_exposure_seconds);
  }
  return std::move(w).take();
}

// Reverses encode_ledger. A frame's calibration index is not checked against the set count here;
// validate does that.
std::expected<stack::Ledger, std::string> decode_ledger(std::span<const std::byte> bytes) {
  Reader r(bytes);
  stack::Ledger ledger;
  QUORB_READ(const std::uint64_t n, r.count(kMinFrameBytes));
  ledger.frames.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QUORB_ASSIGN_OR_RETURN(auto frame, read_frame(r));
    ledger.frames.push_back(std::move(frame));
  }
  // count(1) because an absent calibration set, a single option byte, is the smallest entry.
  QUORB_READ(const std::uint64_t m, r.count(1));
  ledger.calibrations.reserve(static_cast<std::size_t>(m));
  for (std::uint64_t i = 0; i < m; ++i) {
    QUORB_READ(const bool present, r.option_tag());
    if (!present) {
      // An absent set still takes its slot, so the indices stored in frames keep pointing at the
      // right sets.
      ledger.calibrations.emplace_back();
      continue;
    }
    stack::CalibrationRecord rec;
    QUORB_ASSIGN_OR_RETURN(rec.bias, read_optional_path(r));
    QUORB_ASSIGN_OR_RETURN(rec.dark, read_optional_path(r));
    QUORB_ASSIGN_OR_RETURN(rec.flat, read_optional_path(r));
    QUORB_READ(const bool has_exposure, r.option_tag());
    if (has_exposure) {
      QUORB_READ(const double exposure, r.f64());
      rec.dark_exposure_seconds = exposure;
    }
    ledger.calibrations.emplace_back(std::move(rec));
  }
  return ledger;
}

// Each record is its noise list followed by its weights list. No channel count is stored;
// attach_weights checks the lengths against channels.
std::vector<std::byte> encode_weight_records(std::span<const stack::FrameWeightRecord> records) {
  Writer w;
  w.varint(records.size());
  for (const auto& rec : records) {
    put_f32_list(w, rec.noise);
    put_f32_list(w, rec.weights);
  }
  return std::move(w).take();
}

std::expected<std::vector<stack::FrameWeightRecord>, std::string> decode_weight_records(
    std::span<const std::byte> bytes) {
  Reader r(bytes);
  // count(2) because a record holds two list counts, even when both lists are empty.
  QUORB_READ(const std::uint64_t n, r.count(2));
  std::vector<stack::FrameWeightRecord> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    stack::FrameWeightRecord rec;
    QUORB_ASSIGN_OR_RETURN(rec.noise, read_f32_list(r));
    QUORB_ASSIGN_OR_RETURN(rec.weights, read_f32_list(r));
    out.push_back(std::move(rec));
  }
  return out;
}

// Each entry is an option tag. A present warp adds its order as one byte, its centre, its scale
// and the x and y coefficient lists. Absent entries keep their position, so warps line up with
// frames by index.
std::vector<std::byte> encode_warps(
    std::span<const std::optional<registration::PolynomialWarp>> entries) {
  Writer w;
  w.varint(entries.size());
  for (const auto& e : entries) {
    w.option_tag(e.has_value());
    if (!e) continue;
    w.u8(e->order);
    w.f64(e->centre_x);
    w.f64(e->centre_y);
    w.f64(e->scale);
    put_f64_list(w, e->x_coefficients);
    put_f64_list(w, e->y_coefficients);
  }
  return std::move(w).take();
}

// Reads entries in encode_warps' order. Nothing here ties the coefficient counts to the order.
std::expected<std::vector<std::optional<registration::PolynomialWarp>>, std::string> decode_warps(
    std::span<const std::byte> bytes) {
  Reader r(bytes);
  QUORB_READ(const std::uint64_t n, r.count(1));
  std::vector<std::optional<registration::PolynomialWarp>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QUORB_READ(const bool present, r.option_tag());
    if (!present) {
      out.emplace_back();
      continue;
    }
    registration::PolynomialWarp warp;
    QUORB_READ(warp.order, r.u8());
    QUORB_READ(warp.centre_x, r.f64());
    QUORB_READ(warp.centre_y, r.f64());
    QUORB_READ(warp.scale, r.f64());
    QUORB_ASSIGN_OR_RETURN(warp.x_coefficients, read_f64_list(r));
    QUORB_ASSIGN_OR_RETURN(warp.y_coefficients, read_f64_list(r));
    out.emplace_back(std::move(warp));
  }
  return out;
}

// Refuses a ledger with no calibration sets, with more frames than admitted, with a frame whose
// calibration index is at or past the set count, or with an invalid mapping. For example, with 2
// sets, a frame naming index 2 fails.
std::expected<void, std::string> validate(const stack::Ledger& ledger, std::uint32_t admitted) {
  if (ledger.calibrations.empty()) {
    return std::unexpected(std::string("admitted-frame ledger has no calibration sets"));
  }
  // Fewer frames than admitted passes; only a surplus fails, e.g. 4 frames against admitted = 3.
  if (ledger.frames.size() > admitted) {
    return std::unexpected("admitted-frame ledger lists " + std::to_string(ledger.frames.size()) +
                           " frames but the stack admitted " + std::to_string(admitted));
  }
  for (const auto& f : ledger.frames) {
    if (f.calibration >= ledger.calibrations.size()) {
      return std::unexpected(std::string("admitted-frame ledger names an unknown calibration set"));
    }
    if (auto ok = f.mapping.validate(); !ok) return std::unexpected(ok.error().message());
  }
  return {};
}

// Copies each frame's weight record in frame order, the list that encode_weight_records takes.
std::vector<stack::FrameWeightRecord> weights(const stack::Ledger& ledger) {
  std::vector<stack::FrameWeightRecord> out;
  out.reserve(ledger.frames.size());
  for (const auto& f : ledger.frames) out.push_back(f.weight_record);
  return out;
}

// One entry per frame, in frame order, taken from each mapping's warp.
std::vector<std::optional<registration::PolynomialWarp>> warps(const stack::Ledger& ledger) {
  std::vector<std::optional<registration::PolynomialWarp>> out;
  out.reserve(ledger.frames.size());
  for (const auto& f : ledger.frames) out.push_back(f.mapping.warp());
  return out;
}

// Every record is checked before any is moved in, so a failure leaves the ledger unchanged. The
// record count must equal the frame count, and only record 0 gets the first_weighted rule, and
// only when weighted is set. Error messages number frames from 1.
std::expected<void, std::string> attach_weights(stack::Ledger& ledger,
                                                std::vector<stack::FrameWeightRecord> records,
                                                std::size_t channels, bool weighted) {
  if (records.size() != ledger.frames.size()) {
    return std::unexpected("context has " + std::to_string(records.size()) +
                           " frame weight records for " + std::to_string(ledger.frames.size()) +
                           " admitted frames");
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (!valid_record(records[k], channels, weighted && k == 0)) {
      return std::unexpected("context has an invalid weight record for admitted frame " +
                             std::to_string(k + 1));
    }
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    ledger.frames[k].weight_record = std::move(records[k]);
  }
  return {};
}

// Needs exactly one entry per frame. Entries are then set in order, and the first rejection
// returns at once, so earlier frames keep the warps already set.
std::expected<void, std::string> attach_warps(
    stack::Ledger& ledger, std::vector<std::optional<registration::PolynomialWarp>> entries) {
  if (entries.size() != ledger.frames.size()) {
    return std::unexpected("context holds " + std::to_string(entries.size()) + " frame warps for " +
                           std::to_string(ledger.frames.size()) + " admitted frames");
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (auto ok = ledger.frames[k].mapping.set_warp(std::move(entries[k])); !ok) {
      return std::unexpected(ok.error().message());
    }
  }
  return {};
}

}  // namespace quorb_stacking::replay
