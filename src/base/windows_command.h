// Windows command lines, shared by the process runner and the window's browser start. The
// quoting is plain text work and is built on every platform, so that it is tested anywhere.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// The arguments as one command line (UTF-8) that the child's parser splits back into the
// same list: an argument with a blank or a quote is quoted, backslashes stay literal except
// before a quote, where they are doubled.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace corvane
