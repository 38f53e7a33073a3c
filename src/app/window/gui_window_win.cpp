// The window's browser process on Windows.
#include <windows.h>
#include <shellapi.h>

#include <system_error>

#include "app/window/gui.h"
#include "base/wide_text.h"
#include "base/windows_command.h"

namespace corvane {
namespace {

HANDLE window_job = nullptr;

// Ctrl+C or closing the console closes the window; the waiting thread then returns.
BOOL WINAPI close_window_on_signal(DWORD) {
  if (window_job) TerminateJobObject(window_job, 0);
  return TRUE;
}

}  // namespace

int run_window(const std::string& browser, const std::vector<std::string>& args) {
  std::vector<std::string> argv{browser};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = widen(windows_command_line(argv));

  // The browser and everything it starts live in a job that ends with this program.
  window_job = CreateJobObjectW(nullptr, nullptr);
  if (window_job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(window_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), browser);
  if (window_job) AssignProcessToJobObject(window_job, pi.hProcess);
  SetConsoleCtrlHandler(close_window_on_signal, TRUE);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

namespace {

HANDLE exit_requested = nullptr;

// Runs on a thread of its own. Closing the console ends the process when the handler
// returns: it holds on (within the system's grace of 5 s) while the program cuts its run
// and ends by itself.
BOOL WINAPI note_exit_request(DWORD) {
  SetEvent(exit_requested);
  Sleep(4000);
  return TRUE;
}

}  // namespace

void wait_for_exit_request() {
  exit_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(note_exit_request, TRUE);
  WaitForSingleObject(exit_requested, INFINITE);
}

bool open_in_default_browser(const std::string& address) {
  const auto r = ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(r) > 32;
}

}  // namespace corvane
