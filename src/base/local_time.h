// Local wall-clock time as text.
#pragma once

#include <ctime>
#include <string>

namespace corvane {

// `when` (default: now) in the local time zone, formatted by strftime's `format`; empty
// text when the result would not fit in 255 bytes.
std::string local_time(const char* format, std::time_t when);
std::string local_time(const char* format);

}  // namespace corvane
