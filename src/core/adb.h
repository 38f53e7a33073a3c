// The bridge to the phone: runs the adb tool once per command against one target phone.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace corvane {

// (return code, text): the exit status with standard output when it is 0, otherwise the
// status with standard error; -1 with "timeout"; -2 when the tool is missing.
using CommandResult = std::pair<int, std::string>;

fs::path adb_path();  // assets/adb/adb(.exe) of the resource directory, else "adb" from the search path

class Adb {
 public:
  // Uses `tool` instead of adb_path() when given (tests); starts the tool's server.
  explicit Adb(std::string tool = {});

  CommandResult run(const std::vector<std::string>& args, double timeout_s = 20) const;
  CommandResult shell(const std::string& command_line, double timeout_s = 20) const;
  // Trimmed text of a successful shell command; empty text on any failure.
  std::string out(const std::string& command_line, double timeout_s = 20) const;

  // The target phone; empty means none (the tool then picks by its own rules).
  std::string serial() const;
  void set_serial(std::string serial);
  const std::string& tool() const { return adb_; }

 private:
  void start_server() const;

  std::string adb_;
  mutable std::mutex serial_mutex_;
  std::string serial_;
};

}  // namespace corvane
