// Fuzz driver of the reader of an rc-astro run's event lines: the input as the tool's standard
// output, split into lines as a run splits it and read as events; reported progress must stay
// within 0 to 1.
#include <string_view>

#include "fuzz_input.hpp"
#include "quorb_rcastro/internal/run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace internal = quorb_rcastro::internal;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  internal::RunEvents events;
  const quorb_rcastro::ProgressReport progress = [](float done) {
    quorb_fuzz::require(done >= 0.0F && done <= 1.0F, "progress outside 0 to 1");
  };
  internal::LineSplitter lines;
  const auto line = [&](std::string_view text) { internal::handle_line(text, events, progress); };
  // In two pieces, as reads from a pipe arrive.
  lines.feed(output.substr(0, size / 3), line);
  lines.feed(output.substr(size / 3), line);
  lines.finish(line);
  return 0;
}
