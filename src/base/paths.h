// Where the program's files live: home, temporary and Desktop folders, the resource directory.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

namespace fs = std::filesystem;

fs::path home_dir();     // $HOME (the user profile folder on Windows)
fs::path temp_dir();     // the system temporary directory
fs::path desktop_dir();  // <home>/Desktop when it exists, otherwise the home directory
fs::path exe_dir();      // the folder of the running executable
// The folder holding ui/, payload/ and assets/: the executable's folder when it holds
// them (a build tree), otherwise its parent (an install tree with bin/).
fs::path base_dir();

// A path as UTF-8 text, and UTF-8 text as a path, whatever the system's narrow encoding.
std::string path_text(const fs::path& p);
fs::path text_path(const std::string& utf8);

// Wall-clock seconds since the epoch, and a monotonic clock in seconds.
double wall_seconds();
double mono_seconds();

}  // namespace corvane
