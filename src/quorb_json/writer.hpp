// The JSON writer: compact text in the caller's key order, with the exact number forms of the
// system's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_json {

/// Shortest text that reads back to the same 64-bit value: plain decimal with at least one
/// digit after the point for 1e-5 <= |x| < 1e16 (100.0, 0.00001), else mantissa and signed
/// exponent (1.5e-7, 1e+16); 0.0 and -0.0; "null" for NaN and the infinities.
[[nodiscard]] std::string format_f64(double v);
/// The same for 32-bit values, shortest for float; plain for 1e-6 <= |x| < 1e13.
[[nodiscard]] std::string format_f32(float v);
/// A 64-bit value as the JSON library writes it: round-trip digits (not always the shortest),
/// plain decimal with at least one digit after the point for 1e-4 <= |x| < 1e15, else mantissa
/// and a signed exponent of at least two digits (1e-05, 1.5e+15); 0.0 and -0.0; "null" for NaN
/// and the infinities.
[[nodiscard]] std::string format_f64_library(double v);

/// Appends compact JSON to a growing text. The caller places commas through the member/element
/// helpers; keys are written in the order the caller gives them.
class Writer {
 public:
  /// The text written so far.
  [[nodiscard]] const std::string& text() const noexcept { return out_; }
  [[nodiscard]] std::string take() && noexcept { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  /// Starts a member: a separating comma when needed, the quoted key and a colon.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);

 private:
  void open(char c);
  void close(char c);
  void before_value();

  std::string out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

/// Appends `v` as a quoted JSON string with the escapes of the system's records.
void append_quoted(std::string& out, std::string_view v);

}  // namespace quorb_json
