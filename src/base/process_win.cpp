// Windows: CreateProcessW without a console window, the child in a job object so that a
// time-out or a cancel ends everything it started, both outputs read through anonymous pipes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/wide_text.h"
#include "base/windows_command.h"

namespace corvane {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(other.h_);
      other.h_ = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

Handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  Handle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.get()) fail("open NUL");
  return h;
}

void make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!CreatePipe(read_end.out(), write_end.out(), &sa, 1 << 20)) fail("CreatePipe");
}

// Handles are made inheritable only while one child is being created, so that children
// started at the same time from other threads never inherit another call's pipe ends
// (which would keep that call's pipes open).
SRWLOCK g_spawn_lock = SRWLOCK_INIT;

// Reads what the pipe holds without blocking, stopping once `sink` holds more than `limit`
// bytes; false once the pipe is closed.
bool drain(Handle& pipe, std::string& sink, size_t limit) {
  if (!pipe.get()) return false;
  DWORD avail = 0;
  if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &avail, nullptr)) {
    pipe.reset();
    return false;
  }
  char buf[65536];
  while (avail > 0 && sink.size() <= limit) {
    DWORD got = 0;
    const DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
    if (!ReadFile(pipe.get(), buf, want, &got, nullptr) || got == 0) {
      pipe.reset();
      return false;
    }
    sink.append(buf, got);
    avail -= got;
  }
  return true;
}

constexpr int kStartAttempts = 4;

bool is_missing_program(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");

  std::wstring cmd = widen(windows_command_line(argv));

  Handle in = open_null(GENERIC_READ);
  Handle out_r, out_w, err_r, err_w;
  if (options.capture) {
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
  } else {
    out_w = open_null(GENERIC_WRITE);
    err_w = open_null(GENERIC_WRITE);
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));

  // No console window: the startup information hides the window, the creation flags ask
  // for none. The child starts suspended so that it is in the job before it can start
  // anything of its own.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in.get();
  si.hStdOutput = out_w.get();
  si.hStdError = err_w.get();
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;

  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  DWORD start_error = 0;
  AcquireSRWLockExclusive(&g_spawn_lock);
  for (HANDLE h : {in.get(), out_w.get(), err_w.get()}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // A start can fail for want of a passing system resource (seen as "internal error" on a
  // busy machine); a missing program is final, anything else is tried again a few times.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (attempt > 0) Sleep(100 * attempt);
    started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
    if (started) break;
    start_error = GetLastError();
    if (is_missing_program(start_error)) break;
  }
  // The child holds its own copies now; ours must go so that its exit closes the pipes.
  in.reset();
  out_w.reset();
  err_w.reset();
  ReleaseSRWLockExclusive(&g_spawn_lock);

  if (!started) {
    if (is_missing_program(start_error)) {
      result.status = ProcessResult::Status::not_found;
      return result;
    }
    throw std::system_error(static_cast<int>(start_error), std::system_category(), "start " + argv[0]);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job.get()) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());

  const double deadline = mono_seconds() + options.timeout_s;
  double grace_end = -1;
  bool exited = false;
  // Ends the child and everything it started, for a time-out, too much output or a cancel.
  auto end_child = [&](ProcessResult::Status why) {
    if (job.get()) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    result = ProcessResult{};
    result.status = why;
    result.exit_code = -1;
    return result;
  };
  while (true) {
    const bool out_open = drain(out_r, result.out, options.max_output);
    const bool err_open = drain(err_r, result.err, options.max_output);
    if (result.out.size() > options.max_output || result.err.size() > options.max_output)
      return end_child(ProcessResult::Status::too_large);
    const double now = mono_seconds();
    if (exited && ((!out_open && !err_open) || now >= grace_end)) break;
    if (!exited && now >= deadline) return end_child(ProcessResult::Status::timed_out);
    if (!exited && options.cancel && options.cancel->is_set()) return end_child(ProcessResult::Status::cancelled);
    // Wake on the child's exit, or after a short tick to move the output along.
    const double limit = exited ? grace_end : deadline;
    DWORD wait_ms = static_cast<DWORD>((limit - now) * 1000) + 1;
    if (wait_ms > 2) wait_ms = 2;
    if (!exited) {
      if (WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0) {
        exited = true;
        grace_end = mono_seconds() + options.exit_grace_s;
      }
    } else {
      Sleep(wait_ms);
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace corvane
