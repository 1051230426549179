// The catalogued stars of a picture's field: the sky-survey client's Gaia DR3 distance records
// and Hipparcos stars, which the field step also fills from the star-distance file.
#pragma once

#include "quorb_sources/csv.hpp"

namespace quorb_parallax::field {

using quorb_sources::GaiaDistance;
using quorb_sources::HipparcosStar;

}  // namespace quorb_parallax::field
