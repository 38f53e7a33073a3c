// The console benchmark run (--cli): one run on the phone named by --serial or ANDROID_SERIAL
// (else the first listed), its progress on one console line, the statistics, on request the
// CSV and the report image, and with --json the result as one line of JSON for scripts.
#pragma once

#include <cstdio>

#include "app/options.h"

namespace corvane {

class Engine;

// run_cli (declared with the modes in options.h) on a given engine and output stream, with
// the pause between progress lines, and with the stream whose typed lines mark scenes (none:
// no marks); the mode itself uses a new engine, stdout and stdin.
int run_cli_with(Engine& engine, const Options& options, std::FILE* out, double poll_s = 0.5,
                 std::FILE* scenes_in = nullptr);

}  // namespace corvane
