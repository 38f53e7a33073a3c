// Built with mingw-w64 by the test suite to prove that the Windows process runner compiles
// and links; on Windows it also runs a child through it.
#include <cstdio>

#include "base/process.h"

int main() {
  const auto r = corvane::run_process({"cmd", "/c", "echo hi"}, {.timeout_s = 5});
  std::printf("%d %s", r.exit_code, r.out.c_str());
  return r.status == corvane::ProcessResult::Status::exited ? 0 : 1;
}
