// The text form of a tour stop: "X,Y dolly=0.8 rotate=-10 travel=6 hold=1", or "whole ...".
#pragma once

#include <expected>
#include <string_view>

#include "quorb_parallax/error.hpp"
#include "quorb_parallax/video_options.hpp"

namespace quorb_parallax::tour {

/// A tour stop from its text. The words are split at Unicode white space outside double quotes
/// (inside them `\"` and `\\` stand for the character); the first word is the place, "whole" or
/// "X,Y" (image pixels), the others are key=value with the keys dolly, zoom, rotate, pan,
/// travel, hold, spin, push, depth and title (an empty title is none). Travel is 5 seconds
/// unless given. A malformed text is an Options error naming the word at fault.
[[nodiscard]] std::expected<pipeline::TourStop, Error> parse_tour_stop(std::string_view text);

}  // namespace quorb_parallax::tour
