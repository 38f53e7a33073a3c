// The Chromium-family browsers on this machine that can show the window and photograph the
// report, most preferred first: Microsoft Edge, then Google Chrome (elsewhere Chromium and
// Google Chrome). Only programs that exist are listed.
#pragma once

#include <vector>

#include "base/paths.h"

namespace corvane {

std::vector<fs::path> browser_candidates();

}  // namespace corvane
