// Progress, cancellation and error mapping of the parallax bindings: one parked-error slot per
// binding call, the progress reporter and the stop poll over it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "quorb_parallax/error.hpp"
#include "quorb_parallax/events.hpp"
#include "quorb_py/binding/binding.hpp"

namespace quorb_py::parallax {

/// The first Python exception raised by a callback (or a signal handler) during one call.
class Slot {
 public:
  /// Parks the pending Python exception unless one is parked already (then it is dropped).
  /// Lock held.
  void park();
  /// True once an exception is parked; needs no interpreter lock.
  [[nodiscard]] bool full();
  /// Takes the parked exception out and sets it as the pending one; false when empty. Lock held.
  [[nodiscard]] bool reraise();

 private:
  std::mutex mutex_;
  bool full_ = false;
  binding::Ref type_, value_, trace_;
};

/// A progress event as the bindings deliver it.
struct Progress {
  enum class Kind : std::uint8_t { kNote, kWarning, kFrame };
  Kind kind = Kind::kNote;
  std::string text;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

/// Delivers events to an optional `progress` callable; an exception it raises is parked.
/// Built with the lock held; called without it from the engine.
class Reporter {
 public:
  Reporter(PyObject* progress, std::shared_ptr<Slot> slot);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();
  [[nodiscard]] bool empty() const noexcept { return !progress_; }
  void operator()(const Progress& event) const;
  /// The pipeline's notes and warnings.
  void operator()(const quorb_parallax::pipeline::Event& event) const;

 private:
  binding::Ref progress_;
  std::shared_ptr<Slot> slot_;
};

/// The stop poll: a parked exception, a pending signal (Ctrl-C), or `cancel()` being true.
/// Callable from any thread without the interpreter lock.
[[nodiscard]] bool should_stop(PyObject* cancel, Slot& slot);

/// With the lock held after the engine returned: true when a parked exception is now pending.
[[nodiscard]] inline bool reraise(Slot& slot) {
  return slot.reraise();
}

/// The Python exception of a pipeline error: ValueError for a broken option rule, RuntimeError
/// with the error's text otherwise.
std::unexpected<binding::Raised> video_error(const quorb_parallax::Error& error);

}  // namespace quorb_py::parallax
