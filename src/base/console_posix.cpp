/*
 * Passes bytes through stdio without conversion, so a line typed at a terminal is read just like
 * one from a pipe.
 */
#include "base/console.h"

#include <unistd.h>

namespace corvane {

void console_print(std::FILE* stream, std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

void attach_parent_console() {}

bool console_is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::optional<std::string> console_read_line(std::FILE* stream) { return read_line_bytes(stream); }

}  // namespace corvane
