// Time a run could not see the app's frames: the statistics' gap_s (latency dumps that did
// not overlap). Every output of a run warns about it in the same words.
#pragma once

#include <optional>
#include <string>

#include "base/record.h"

namespace corvane {

// The warning for a statistics record whose gap_s is above 0; absent otherwise.
std::optional<std::string> lost_time_warning(const Record& stats);

}  // namespace corvane
