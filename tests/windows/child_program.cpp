// A child for the Windows process runner's tests under wine, one behaviour per first argument:
//   exit N            ends with status N
//   streams O E       writes O bytes to standard output and E bytes to standard error
//   args …            prints each further argument (as UTF-8) on a line of its own
//   tree MARKER       starts itself as `late MARKER`, then sleeps 60 s
//   late MARKER       sleeps 3 s, then creates MARKER (it must not live that long)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "base/environment.h"
#include "base/paths.h"
#include "base/wide_text.h"
#include "base/windows_command.h"

int main(int argc, char** argv) {
  const auto args = corvane::program_args(argc, argv);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (args.empty()) return 100;
  const std::string& what = args[0];
  if (what == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (what == "streams" && args.size() == 3) {
    const std::string out(std::stoul(args[1]), 'o'), err(std::stoul(args[2]), 'e');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return 0;
  }
  if (what == "args") {
    for (size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (what == "tree" && args.size() == 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Started and left alone: it outlives this program unless the runner ends the whole tree.
    std::wstring line = corvane::widen(corvane::windows_command_line({corvane::narrow(self), "late", args[1]}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 101;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    Sleep(60000);
    return 0;
  }
  if (what == "late" && args.size() == 2) {
    Sleep(3000);
    if (std::FILE* f = corvane::open_file(corvane::text_path(args[1]), "wb")) std::fclose(f);
    return 0;
  }
  return 100;
}
