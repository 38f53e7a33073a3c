/*
 * Printing and reading first ask whether the stream's handle is a console: if so, text crosses as
 * UTF-16 through the console functions, otherwise as bytes through stdio. Attaching reopens only
 * the standard streams that lead nowhere, so it has to come before output meant for the parent's
 * console.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>

#include <iterator>

#include "base/console.h"
#include "base/wide_text.h"

namespace corvane {
namespace {

HANDLE stream_handle(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  // GetConsoleMode fails on pipes and files, which is what tells them from a console.
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

bool has_target(DWORD std_id) {
  const HANDLE h = GetStdHandle(std_id);
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void console_print(std::FILE* stream, std::string_view utf8) {
  const HANDLE h = stream_handle(stream);
  if (!is_console(h)) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
    return;
  }
  // WriteConsoleW bypasses stdio's buffer, so text still held there would otherwise appear after
  // this.
  std::fflush(stream);
  const std::wstring wide = widen(utf8);
  DWORD written = 0;
  WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

void attach_parent_console() {
  const bool out = has_target(STD_OUTPUT_HANDLE);
  const bool err = has_target(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // Keeps the Win32 standard handle in step with the reopened C stream, for code that asks
  // GetStdHandle.
  if (!out && std::freopen("CONOUT$", "w", stdout)) SetStdHandle(STD_OUTPUT_HANDLE, stream_handle(stdout));
  if (!err && std::freopen("CONOUT$", "w", stderr)) SetStdHandle(STD_ERROR_HANDLE, stream_handle(stderr));
}

bool console_is_terminal(std::FILE* stream) { return is_console(stream_handle(stream)); }

std::optional<std::string> console_read_line(std::FILE* stream) {
  const HANDLE h = stream_handle(stream);
  if (!is_console(h)) return read_line_bytes(stream);
  // Gathered wide and converted once at the end, so a surrogate pair split between two chunks
  // stays whole.
  std::wstring line;
  wchar_t chunk[256];
  for (;;) {
    DWORD read = 0;
    // When input ends in mid-line, the text gathered so far is still returned.
    if (!ReadConsoleW(h, chunk, static_cast<DWORD>(std::size(chunk)), &read, nullptr) || read == 0)
      return line.empty() ? std::nullopt : std::optional<std::string>(narrow(line));
    line.append(chunk, read);
    if (line.back() == L'\n') break;
  }
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  return narrow(line);
}

}  // namespace corvane
