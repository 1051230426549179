// Progress and error mapping of the parallax bindings: the progress reporter, whose exceptions
// go to the call's FirstError, and the pipeline error mapping.
#pragma once

#include <cstdint>
#include <string>

#include "quorb_parallax/error.hpp"
#include "quorb_parallax/events.hpp"
#include "quorb_py/binding/binding.hpp"

namespace quorb_py::parallax {

/// A progress event as the bindings deliver it.
struct Progress {
  enum class Kind : std::uint8_t { kNote, kWarning, kFrame };
  Kind kind = Kind::kNote;
  std::string text;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

/// Delivers events to an optional `progress` callable; an exception it raises is kept in the
/// call's `error`, which outlives the reporter. Built with the lock held; called without it from
/// the engine.
class Reporter {
 public:
  Reporter(PyObject* progress, binding::FirstError& error);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();
  [[nodiscard]] bool empty() const noexcept { return !progress_; }
  void operator()(const Progress& event) const;
  /// The pipeline's notes and warnings.
  void operator()(const quorb_parallax::pipeline::Event& event) const;

 private:
  binding::Ref progress_;
  binding::FirstError* error_;
};

/// The Python exception of a pipeline error: ValueError for a broken option rule, RuntimeError
/// with the error's text otherwise.
std::unexpected<binding::Raised> video_error(const quorb_parallax::Error& error);

}  // namespace quorb_py::parallax
