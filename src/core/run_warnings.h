// What a run's figures cannot be trusted for, in the same words on every output (console,
// page, report, CSV): a run the phone's loss cut short, time without frames between latency
// dumps (the statistics' gap_s), and a trace segment whose frames are missing.
#pragma once

#include <string>
#include <vector>

#include "base/record.h"

namespace corvane {

// The warnings of a run's result record, most serious first; empty for a sound run.
std::vector<std::string> run_warnings(const Record& result);

}  // namespace corvane
