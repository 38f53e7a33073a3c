// What the process runner adds per child over the child's own run time: the runner's
// median wall time for a child against the median of a bare posix_spawn + waitpid of the
// same child (no pipes, no polling), measured interleaved so that load hits both alike.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"

extern char** environ;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double bare_run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const double start = corvane::mono_seconds();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return corvane::mono_seconds() - start;
}

double runner_run(const std::vector<std::string>& argv) {
  const double start = corvane::mono_seconds();
  corvane::run_process(argv);
  return corvane::mono_seconds() - start;
}

}  // namespace

int main() {
  // A child with a few lines of output on each stream, like a short adb answer.
  const std::vector<std::string> child{"/bin/sh", "-c", "echo 'List of devices attached'; echo R5CT1 device; echo note >&2"};
  std::vector<double> bare, runner;
  for (int i = 0; i < 10; ++i) {  // warm-up
    bare_run(child);
    runner_run(child);
  }
  for (int i = 0; i < 300; ++i) {
    bare.push_back(bare_run(child));
    runner.push_back(runner_run(child));
  }
  // Each runner call is paired with the bare run next to it; the median of the differences.
  std::vector<double> diffs;
  for (size_t i = 0; i < bare.size(); ++i) diffs.push_back(runner[i] - bare[i]);
  const double overhead = std::max(0.0, median(diffs));
  std::printf("runner child_ms: %.3f ms\n", median(bare) * 1000);
  std::printf("runner overhead_ms: %.3f ms\n", overhead * 1000);
  return 0;
}
