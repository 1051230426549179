// The report of a scene's dust: its statistics in the summary and one note.
#pragma once

#include "quorb_parallax/events.hpp"
#include "quorb_parallax/pipeline/summary.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::pipeline {

/// Records the dust's median and thickest transmission and notes where it came from, how thick
/// it is and, for a map, how many stars are drawn in front of it. Nothing without dust.
void describe_dust(const scene::Scene& scene, Summary& summary, const Reporter& reporter);

}  // namespace quorb_parallax::pipeline
