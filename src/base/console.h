// Text for the user's console. The program's texts are UTF-8; a Windows console is handed
// them as UTF-16 so that Chinese shows as Chinese whatever its code page, while pipes and
// files receive the UTF-8 bytes unchanged.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Writes the text to `stream` (stdout or stderr) and flushes it.
void console_print(std::FILE* stream, std::string_view utf8);

// The Windows program has no console of its own (started from Explorer it opens only its
// window): a console mode started from cmd or PowerShell joins that console here, for the
// streams that are not already redirected. Nothing to do on other systems.
void attach_parent_console();

// True when `stream` is the user's console rather than a pipe or a file.
bool console_is_terminal(std::FILE* stream);

// The next line typed on `stream` (stdin), as UTF-8 without its line end; absent at the end of
// input. A Windows console is read as UTF-16, so that Chinese arrives as typed whatever its
// code page. Blocks until a line is complete.
std::optional<std::string> console_read_line(std::FILE* stream);

// The next line of a pipe or file as its bytes, without its line end; absent at the end.
std::optional<std::string> read_line_bytes(std::FILE* stream);

}  // namespace corvane
