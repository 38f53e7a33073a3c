// Runs an outside program as a child process: argument list (no shell), standard input
// on the null device, standard output and standard error captured apart up to a size limit,
// a time-out and a cancel signal; the child and everything it started are killed at the
// time-out, the limit or the cancel.
#pragma once

#include <string>
#include <vector>

#include "base/event.h"

namespace corvane {

struct ProcessOptions {
  double timeout_s = 20;
  // false: the child's standard output and error go to the null device as well.
  bool capture = true;
  // How long to keep reading after the child exited, for output still in flight. A
  // grandchild that inherited the pipes (an adb server started implicitly) may hold them
  // open for ever; the call returns once this grace has passed.
  double exit_grace_s = 0.2;
  // The most bytes kept of standard output, and of standard error: a child that writes more
  // is ended at once and the call answers too_large, with no output.
  size_t max_output = 16u << 20;
  // When set while the child runs, the child is ended (within about 0.2 s) and the call
  // answers cancelled. Already set at the start: the child is ended at once.
  const Event* cancel = nullptr;
};

struct ProcessResult {
  enum class Status { exited, timed_out, not_found, too_large, cancelled };
  Status status = Status::exited;
  int exit_code = 0;  // exit status; a child killed by signal n gives 128 + n; -1 when ended by us
  std::string out;    // raw bytes of standard output
  std::string err;    // raw bytes of standard error
};

// Throws std::system_error when the child cannot be started for another reason than a
// missing program.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace corvane
