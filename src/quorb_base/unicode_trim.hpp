// Former home of the Unicode white-space trimming; it now lives in text.hpp.
#pragma once

#include "quorb_base/text.hpp"
