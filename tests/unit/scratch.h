// What a test sets up around the code on every platform: a fresh temporary folder removed at
// the end, an environment variable changed for a scope, and the user's home, temporary and
// Desktop folders moved into a test's folder for a scope.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "base/environment.h"
#include "base/paths.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Left over from 16-bit pointers, these empty macros would swallow ordinary names in tests.
#undef near
#undef far

#include "base/wide_text.h"
#endif

namespace corvane::testing {

// A new, empty folder under the system's temporary folder, removed with all it holds when the
// object goes (unless told to keep it, for a look after a failure).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "corvane-test-") {
    std::mt19937_64 gen{std::random_device{}()};
    for (;;) {
      const auto candidate = temp_dir() / (prefix + std::to_string(gen() % 1000000000000ULL));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!kept_) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Sets a variable (or removes it, given nothing) until the object goes, then puts back what
// was there; an empty value counts as unset.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (auto old = env_text(name_); !old.empty()) old_ = std::move(old);
    if (value) set_env_text(name_, *value);
    else unset_env_text(name_);
  }
  ~ScopedEnv() {
    if (old_) set_env_text(name_, *old_);
    else unset_env_text(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#ifdef _WIN32
// The Desktop that the system's known-folder lookup names, redirected for a scope the way a
// user's registry redirects it. The registry is shared by every test program (of one wine
// prefix too): one redirection at a time, taken in turn through a named mutex.
class ScopedDesktop {
 public:
  explicit ScopedDesktop(const fs::path& desktop)
      : turn_(CreateMutexW(nullptr, FALSE, L"Local\\corvane-tests-desktop")) {
    WaitForSingleObject(turn_, INFINITE);
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr) !=
        ERROR_SUCCESS)
      throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(), "User Shell Folders");
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key_, L"Desktop", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size / sizeof(wchar_t), L'\0');
      RegQueryValueExW(key_, L"Desktop", nullptr, &type, reinterpret_cast<BYTE*>(old_->data()), &size);
      old_type_ = type;
    }
    set(REG_EXPAND_SZ, desktop.wstring() + L'\0');
  }
  ~ScopedDesktop() {
    if (old_) set(old_type_, *old_);
    else RegDeleteValueW(key_, L"Desktop");
    RegCloseKey(key_);
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

 private:
  static constexpr const wchar_t* KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  void set(DWORD type, const std::wstring& value) {
    RegSetValueExW(key_, L"Desktop", 0, type, reinterpret_cast<const BYTE*>(value.data()),
                   static_cast<DWORD>(value.size() * sizeof(wchar_t)));
  }
  HANDLE turn_;
  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
  DWORD old_type_ = REG_EXPAND_SZ;
};
#endif

// The user's home and temporary folders (HOME and TMPDIR; USERPROFILE, TMP and TEMP on
// Windows) moved for a scope. The Desktop follows as <home>/Desktop, which elsewhere is where
// the program looks and on Windows is where the system is told it is.
class ScopedUserFolders {
 public:
  ScopedUserFolders(const fs::path& home, const fs::path& temp)
#ifdef _WIN32
      : desktop_(home / "Desktop")
#endif
  {
#ifdef _WIN32
    for (const char* name : {"TMP", "TEMP"}) vars_.emplace_back(name, path_text(temp));
    vars_.emplace_back("USERPROFILE", path_text(home));
#else
    vars_.emplace_back("TMPDIR", path_text(temp));
    vars_.emplace_back("HOME", path_text(home));
#endif
  }

 private:
  std::deque<ScopedEnv> vars_;
#ifdef _WIN32
  ScopedDesktop desktop_;
#endif
};

}  // namespace corvane::testing
