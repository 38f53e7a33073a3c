/*
 * Builds one line out of fixed-size reads.
 */
#include "base/console.h"

namespace corvane {

std::optional<std::string> read_line_bytes(std::FILE* stream) {
  std::string line;
  char chunk[256];
  bool any = false;
  while (std::fgets(chunk, sizeof chunk, stream)) {
    any = true;
    line += chunk;
    // A line over 255 bytes comes in several chunks; only the last one ends in the newline.
    if (!line.empty() && line.back() == '\n') break;
  }
  if (!any) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace corvane
