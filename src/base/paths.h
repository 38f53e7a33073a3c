// Where the program's files live: home, temporary and Desktop folders, the resource directory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

namespace fs = std::filesystem;

fs::path home_dir();  // $HOME (the user profile folder %USERPROFILE% on Windows)
fs::path temp_dir();  // the system temporary directory
// The user's Desktop: on Windows the one the system names (a redirected or synced Desktop
// included), elsewhere <home>/Desktop; the home directory when that folder does not exist.
fs::path desktop_dir();
fs::path exe_dir();  // the folder of the running executable
// The folder holding ui/, payload/ and assets/: the executable's folder when it holds
// them (a build tree), otherwise its parent (an install tree with bin/).
fs::path base_dir();

// What a program's file name ends with: ".exe" on Windows, nothing elsewhere.
extern const char* const EXE_SUFFIX;

// A program found as the system's shell finds it: `name` in the folders of PATH (on Windows
// with ".exe" added to a name without extension). Nothing when no folder holds it.
std::optional<fs::path> find_on_search_path(const std::string& name);

// std::fopen for a path, which on Windows holds wide text.
std::FILE* open_file(const fs::path& p, const char* mode);

// A path as UTF-8 text, and UTF-8 text as a path, whatever the system's narrow encoding.
std::string path_text(const fs::path& p);
fs::path text_path(const std::string& utf8);

}  // namespace corvane
