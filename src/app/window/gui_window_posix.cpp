// The window's browser process on Linux and macOS.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "app/window/gui.h"
#include "base/process.h"

extern char** environ;

namespace corvane {
namespace {

std::atomic<pid_t> window_pid{0};

// Ctrl+C or a termination request closes the window; the waiting thread then returns
// normally and the program ends as it does when the user closes the window.
extern "C" void close_window_on_signal(int) {
  const pid_t pid = window_pid.load();
  if (pid > 0) ::kill(pid, SIGTERM);
}

// Ctrl+C, a termination request and a closed terminal all go to `handler`.
void on_exit_signals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int run_window(const std::string& browser, const std::vector<std::string>& args) {
  std::vector<std::string> argv{browser};
  argv.insert(argv.end(), args.begin(), args.end());
  // Chromium refuses to start as root without this.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's console chatter is not ours to show.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, browser.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), browser);

  window_pid = pid;
  on_exit_signals(close_window_on_signal);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  window_pid = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

sem_t exit_requested;

extern "C" void note_exit_request(int) { ::sem_post(&exit_requested); }  // safe in a handler

}  // namespace

void wait_for_exit_request() {
  ::sem_init(&exit_requested, 0, 0);
  on_exit_signals(note_exit_request);
  while (::sem_wait(&exit_requested) != 0 && errno == EINTR) {
  }
}

bool open_in_default_browser(const std::string& address) {
  ProcessOptions options;
  options.timeout_s = 15;
  options.capture = false;
#ifdef __APPLE__
  const std::vector<std::string> argv{"open", address};
#else
  const std::vector<std::string> argv{"xdg-open", address};
#endif
  try {
    const auto r = run_process(argv, options);
    return r.status == ProcessResult::Status::exited && r.exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane
