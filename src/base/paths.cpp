/*
 * Picks the temporary and resource folders, with a fallback where a lookup fails, and converts
 * paths to and from UTF-8.
 */
#include "base/paths.h"

#include <system_error>

namespace corvane {

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path(".") : p;
}

fs::path base_dir() {
  const auto dir = exe_dir();
  std::error_code ec;
  // The executable's own folder is tried first, so it wins when both hold ui or payload.
  for (const auto& candidate : {dir, dir.parent_path()})
    if (fs::is_directory(candidate / "ui", ec) || fs::is_directory(candidate / "payload", ec))
      return candidate;
  return dir;
}

std::string path_text(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path text_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

}  // namespace corvane
