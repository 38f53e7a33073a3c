// Where the files that belong in the page folder (report.png) are written: the resource
// directory's ui/ when the program may write there, otherwise .corvane/ui in the home
// directory (a program installed under Program Files cannot write its own folder). The page
// server serves that folder's files ahead of the page folder's.
#pragma once

#include "base/paths.h"

namespace corvane {

fs::path page_output_dir();
// The same choice for a given page folder and home directory.
fs::path page_output_dir(const fs::path& ui_dir, const fs::path& home);

}  // namespace corvane
