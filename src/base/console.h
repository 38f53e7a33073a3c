// Text for the user's console. The program's texts are UTF-8; a Windows console is handed
// them as UTF-16 so that Chinese shows as Chinese whatever its code page, while pipes and
// files receive the UTF-8 bytes unchanged.
#pragma once

#include <cstdio>
#include <string_view>

namespace corvane {

// Writes the text to `stream` (stdout or stderr) and flushes it.
void console_print(std::FILE* stream, std::string_view utf8);

// The Windows program has no console of its own (started from Explorer it opens only its
// window): a console mode started from cmd or PowerShell joins that console here, for the
// streams that are not already redirected. Nothing to do on other systems.
void attach_parent_console();

}  // namespace corvane
