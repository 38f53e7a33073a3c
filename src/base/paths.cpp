#include "base/paths.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace corvane {

fs::path home_dir() {
#ifdef _WIN32
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return fs::path(p);
#else
  if (const char* p = std::getenv("HOME"); p && *p) return fs::path(p);
#endif
  return fs::current_path();
}

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path(".") : p;
}

fs::path desktop_dir() {
  const auto desk = home_dir() / "Desktop";
  std::error_code ec;
  return fs::is_directory(desk, ec) ? desk : home_dir();
}

fs::path exe_dir() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path();
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : p.parent_path();
#endif
}

fs::path base_dir() {
  const auto dir = exe_dir();
  std::error_code ec;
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

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double mono_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvane
