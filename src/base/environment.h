// The process's command line and environment as UTF-8 text. On Windows both are read wide
// (the narrow forms arrive in the legacy code page) and turned into UTF-8 here, once.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// The command-line arguments after the program's name.
std::vector<std::string> program_args(int argc, char** argv);

// The variable's value; empty text when it is unset.
std::string env_text(const std::string& name);
// Sets or removes a variable of this process; the children it starts inherit the change.
void set_env_text(const std::string& name, const std::string& value);
void unset_env_text(const std::string& name);

}  // namespace corvane
