// The diagnostic log: one append-only file in the temporary directory, one entry per message,
// rotated at LOG_ROTATE_BYTES with one old file (corvane.log.1) kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvane {

std::filesystem::path log_path();  // corvane.log in the system temporary directory

inline constexpr size_t LOG_ROTATE_BYTES = 10u << 20;

// Appends "<local time> <message>" with one write, so entries of different threads never
// interleave within a line. Never fails outward.
void log(const std::string& message);

// A truth value as the log writes it.
inline const char* log_bool(bool v) { return v ? "True" : "False"; }

}  // namespace corvane
