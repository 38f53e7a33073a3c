#include "base/windows_command.h"

namespace corvane {

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& arg : argv) {
    if (!cmd.empty()) cmd += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      cmd += arg;
      continue;
    }
    cmd += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // UTF-8 continuation bytes are never ASCII, so the quote and backslash rules hold
      // byte by byte.
      cmd.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      cmd += c;
    }
    cmd.append(backslashes * 2, '\\');
    cmd += '"';
  }
  return cmd;
}

}  // namespace corvane
