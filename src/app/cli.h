// The console benchmark run (--cli): one run on the first listed phone, its progress on one
// console line, the statistics, and on request the CSV and the report image.
#pragma once

#include <cstdio>

#include "app/options.h"

namespace corvane {

class Engine;

// run_cli (declared with the modes in options.h) on a given engine and output stream, and
// with the pause between progress lines; the mode itself uses a new engine and stdout.
int run_cli_with(Engine& engine, const Options& options, std::FILE* out, double poll_s = 0.5);

}  // namespace corvane
