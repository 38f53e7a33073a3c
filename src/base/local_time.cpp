/*
 * Formats a time in the local time zone through strftime.
 */
#include "base/local_time.h"

namespace corvane {

std::string local_time(const char* format, std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  char text[256];
  // A result that does not fit makes strftime return 0, which gives empty text.
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

std::string local_time(const char* format) { return local_time(format, std::time(nullptr)); }

}  // namespace corvane
