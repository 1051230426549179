// Former home of the lossy UTF-8 conversion; it now lives in utf8.hpp.
#pragma once

#include "quorb_base/utf8.hpp"
