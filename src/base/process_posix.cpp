/*
 * Starts a child with posix_spawn and follows it from a single loop over its pipes and its exit.
 * After the start the parent gives up its write ends, then each round reaps, checks the limits,
 * polls and drains, until the child has exited and both pipes are closed or the grace period is
 * over. The exited flag is shared by the helpers and the loop, because a child can be waited for
 * successfully only once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"

extern char** environ;

namespace corvane {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes what is held before taking over fd; called without an argument it closes early and
  // leaves the destructor nothing to do.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these ends out of children started by other threads. The dup2 copies made
  // for our own child lose the flag and so survive its exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

constexpr double CANCEL_TICK_S = 0.05;

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");

  Fd out_r, out_w, err_r, err_w;
  if (options.capture) {
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A process group of its own, so that a time-out kills everything the child started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // Ignored signals and the signal mask outlive exec, so SIGPIPE and SIGINT are put back to their
  // defaults and the mask is emptied.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&setup.attr, &no_mask);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  // The pointers borrow argv's strings, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = argv[0].find('/') != std::string::npos;
  const int rc = has_slash ? posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)
                           : posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc == ENOENT || rc == ENOTDIR) {
    result.status = ProcessResult::Status::not_found;
    return result;
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "start " + argv[0]);
  // While the parent held a write end, its reads would never see end of file, and the loop could
  // finish only through the grace period.
  out_w.reset();
  err_w.reset();

  // A pidfd tells when the child exits without a polling tick; older kernels fall back to ticks.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const double deadline = mono_seconds() + options.timeout_s;
  double grace_end = -1;
  bool exited = false;
  int status = 0;
  char buf[65536];

  // Ends the child and everything it started, for a time-out, too much output or a cancel.
  auto end_child = [&](ProcessResult::Status why) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (!exited) ::waitpid(pid, &status, 0);
    // Partial output is dropped, so these outcomes carry only a status and the exit code.
    result = ProcessResult{};
    result.status = why;
    result.exit_code = -1;
    return result;
  };

  auto reap = [&]() {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      grace_end = mono_seconds() + options.exit_grace_s;
    }
  };

  while (true) {
    reap();
    const bool pipes_open = out_r.get() >= 0 || err_r.get() >= 0;
    if (exited && !pipes_open) break;
    const double now = mono_seconds();
    // Output read so far is kept although a pipe is still open.
    if (exited && now >= grace_end) break;
    if (!exited && now >= deadline) return end_child(ProcessResult::Status::timed_out);
    if (!exited && options.cancel && options.cancel->is_set()) return end_child(ProcessResult::Status::cancelled);

    pollfd fds[3];
    int n = 0;
    // An index of -1 marks a descriptor left out of this round's poll set; drain and the pidfd
    // check rely on it.
    int out_idx = -1, err_idx = -1, pid_idx = -1;
    if (out_r.get() >= 0) { out_idx = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { err_idx = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (!exited && pidfd.get() >= 0) { pid_idx = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
    double wait_s = (exited ? grace_end : deadline) - now;
    // Without a pidfd only reap can notice the exit, so poll has to wake about every 10 ms.
    if (!exited && pidfd.get() < 0 && wait_s > 0.01) wait_s = 0.01;
    // The cancel is an in-process flag without a descriptor: it is looked at every tick.
    if (!exited && options.cancel && wait_s > CANCEL_TICK_S) wait_s = CANCEL_TICK_S;
    // Adding 1 rounds up: a remaining 0.0004 s waits 1 ms instead of spinning at 0, and a tick of
    // 0.05 s becomes 51 ms.
    const int wait_ms = static_cast<int>(wait_s * 1000) + 1;
    const int ready = ::poll(fds, static_cast<nfds_t>(n), n ? wait_ms : wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;

    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      // One read per round does not wait, because poll has reported the descriptor ready. A sink
      // can pass max_output by up to 65536 bytes before the check below ends the child.
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(out_idx, out_r, result.out);
    drain(err_idx, err_r, result.err);
    if (result.out.size() > options.max_output || result.err.size() > options.max_output)
      return end_child(ProcessResult::Status::too_large);
    if (pid_idx >= 0 && (fds[pid_idx].revents & POLLIN)) reap();
  }

  if (!exited) ::waitpid(pid, &status, 0);
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace corvane
