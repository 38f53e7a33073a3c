/*
 * Answers the folder and program lookups from the Windows shell, the module file name and
 * environment variables, converting between UTF-8 and wide text on the way.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "base/environment.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/wide_text.h"

namespace corvane {

const char* const EXE_SUFFIX = ".exe";

fs::path home_dir() {
  const std::string profile = env_text("USERPROFILE");
  return profile.empty() ? fs::current_path() : text_path(profile);
}

fs::path desktop_dir() {
  std::error_code ec;
  PWSTR known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &known))) {
    // The path copies the text, so the shell's buffer can be freed before desk is used.
    const fs::path desk(known);
    CoTaskMemFree(known);
    if (fs::is_directory(desk, ec)) return desk;
  }
  const auto desk = home_dir() / "Desktop";
  return fs::is_directory(desk, ec) ? desk : home_dir();
}

fs::path exe_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A length equal to the buffer size means the name was cut, so the buffer doubles (260, 520,
    // 1040) until it fits.
    if (n < buf.size()) return fs::path(buf.substr(0, n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

std::FILE* open_file(const fs::path& p, const char* mode) { return _wfopen(p.c_str(), widen(mode).c_str()); }

std::optional<fs::path> find_on_search_path(const std::string& name) {
  fs::path file = text_path(name);
  // A name with an extension is looked up as it stands: tool becomes tool.exe, run.cmd stays
  // run.cmd.
  if (!file.has_extension()) file += ".exe";
  const std::string search = env_text("PATH");
  for (const auto dir : split(search, ';')) {
    if (dir.empty()) continue;
    const fs::path candidate = text_path(std::string(dir)) / file;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace corvane
