// Runs an outside program as a child process: argument list (no shell), standard input
// on the null device, standard output and standard error captured apart, a time-out that
// kills the child and everything it started.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct ProcessOptions {
  double timeout_s = 20;
  // false: the child's standard output and error go to the null device as well.
  bool capture = true;
  // How long to keep reading after the child exited, for output still in flight. A
  // grandchild that inherited the pipes (an adb server started implicitly) may hold them
  // open for ever; the call returns once this grace has passed.
  double exit_grace_s = 0.2;
};

struct ProcessResult {
  enum class Status { exited, timed_out, not_found };
  Status status = Status::exited;
  int exit_code = 0;  // exit status; a child killed by signal n gives 128 + n
  std::string out;    // raw bytes of standard output
  std::string err;    // raw bytes of standard error
};

// Throws std::system_error when the child cannot be started for another reason than a
// missing program.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace corvane
