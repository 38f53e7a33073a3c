/*
 * Hands over the arguments and environment as the bytes the system gave, without conversion.
 */
#include <cstdlib>

#include "base/environment.h"

namespace corvane {

std::vector<std::string> program_args(int argc, char** argv) {
  // With an argc of 0 both ends are argv, which gives an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

void set_env_text(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env_text(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace corvane
