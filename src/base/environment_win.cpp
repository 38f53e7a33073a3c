#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "base/environment.h"
#include "base/wide_text.h"

namespace corvane {

std::vector<std::string> program_args(int, char**) {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; wargv && i < argc; ++i) args.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

std::string env_text(const std::string& name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

// The Win32 environment block is what CreateProcessW hands to children and what env_text
// reads; the C runtime's copy is kept in step for code that reads that one.
void set_env_text(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unset_env_text(const std::string& name) {
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  _wputenv_s(widen(name).c_str(), L"");
}

}  // namespace corvane
