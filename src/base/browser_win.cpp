#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/browser.h"
#include "base/environment.h"
#include "base/wide_text.h"

namespace corvane {
namespace {

// Where the installer registered the program: the default value of its App Paths key, for
// this user or for the machine.
std::vector<fs::path> registered(const wchar_t* exe) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  std::vector<fs::path> out;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof value;
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) continue;
    std::wstring path(value);
    // Some installers store the path quoted.
    std::erase(path, L'"');
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

// The usual install folders: for all users (64- and 32-bit) and for this user alone.
std::vector<fs::path> installed(const fs::path& below_root) {
  std::vector<fs::path> out;
  for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
    if (const auto dir = env_text(root); !dir.empty()) out.push_back(text_path(dir) / below_root);
  return out;
}

}  // namespace

std::vector<fs::path> browser_candidates() {
  std::vector<fs::path> tried;
  for (auto& p : registered(L"msedge.exe")) tried.push_back(std::move(p));
  for (auto& p : installed(fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe")) tried.push_back(std::move(p));
  for (auto& p : registered(L"chrome.exe")) tried.push_back(std::move(p));
  for (auto& p : installed(fs::path("Google") / "Chrome" / "Application" / "chrome.exe")) tried.push_back(std::move(p));
  std::vector<fs::path> found;
  for (const auto& p : tried) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
  }
  return found;
}

}  // namespace corvane
