/*
 * Finds folders and programs from HOME, PATH and /proc/self/exe, falling back to the current
 * directory when HOME is empty or the link cannot be read.
 */
#include <unistd.h>

#include <system_error>

#include "base/environment.h"
#include "base/paths.h"
#include "base/text.h"

namespace corvane {

const char* const EXE_SUFFIX = "";

fs::path home_dir() {
  const std::string home = env_text("HOME");
  return home.empty() ? fs::current_path() : fs::path(home);
}

fs::path desktop_dir() {
  const auto desk = home_dir() / "Desktop";
  std::error_code ec;
  return fs::is_directory(desk, ec) ? desk : home_dir();
}

fs::path exe_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : p.parent_path();
}

std::FILE* open_file(const fs::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }

std::optional<fs::path> find_on_search_path(const std::string& name) {
  const std::string search = env_text("PATH");
  for (const auto dir : split(search, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(std::string(dir)) / name;
    std::error_code ec;
    // The first match in PATH order wins. X_OK also succeeds on a directory that may be searched,
    // so directories are ruled out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace corvane
