#include "base/console.h"

namespace corvane {

void console_print(std::FILE* stream, std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

void attach_parent_console() {}

}  // namespace corvane
