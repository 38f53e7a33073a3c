// The diagnostic log: one append-only file in the temporary directory, one entry per message.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

std::filesystem::path log_path();  // corvane.log in the system temporary directory

// Appends "<local time> <message>" with one write, so entries of different threads never
// interleave within a line. Never fails outward.
void log(const std::string& message);

}  // namespace corvane
