// LiveStacker::push_fits_pipelined: the generic pipeline with FitsFrame::open as the open step
// and prepare_decoded as the prepare step; integration and recording stay on this thread.
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::stack {

std::expected<pipeline::PipelineSummary, Error> LiveStacker::push_fits_pipelined(
    std::span<const std::filesystem::path> paths, const pipeline::PipelineOptions& options,
    const PipelineCollector& collector, const std::function<bool()>& stopped) {
  if (input_mode_ == FrameInputMode::kPreparedOnly)
    return std::unexpected(Error::with_message(
        Error::Kind::kStacking,
        "this stack was started from prepared pixels; use push_linear for every later frame"));
  const PrepareContext context = prepare_context();
  const std::optional<float> full_scale = options.normalized_full_scale;
  pipeline::Steps<fits::FitsFrame, PreparedFrame, FrameDisposition> steps;
  auto interrupted = [&] { return stopped && stopped(); };
  const Error interruption = Error::with_message(Error::Kind::kStacking, "interrupted");
  steps.open = [&](const std::filesystem::path& p) -> std::expected<fits::FitsFrame, Error> {
    if (interrupted()) return std::unexpected(interruption);
    return fits::FitsFrame::open(p);
  };
  steps.prepare = [&, full_scale](fits::FitsFrame frame) -> std::expected<PreparedFrame, Error> {
    if (interrupted()) return std::unexpected(interruption);
    return prepare_decoded(std::move(frame), context, full_scale);
  };
  steps.integrate = [this](PreparedFrame prepared) -> std::expected<FrameDisposition, Error> {
    return integrate_prepared(std::move(prepared));
  };
  steps.admitted = [](const FrameDisposition& d) { return d.index() == 0; };
  // The key is already the comparable form of the path.
  steps.record = [this](const std::filesystem::path& key) { input_paths_.push_back(key); };
  steps.collect = collector;
  // The recorded inputs are read once, before the run appends to them.
  const std::vector<std::filesystem::path> recorded = input_paths_;
  pipeline::RunInput in{paths,
                        recorded,
                        options,
                        reference_.width(),
                        reference_.height(),
                        static_cast<std::uint64_t>(reference_.samples().size())};
  return pipeline::run_pipeline(in, steps);
}

}  // namespace quorb_stacking::stack
