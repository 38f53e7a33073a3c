#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "fixture.h"

namespace corvane {
namespace {

using testing::read_file;

// A process still running: its /proc entry exists and is not a zombie.
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-proc-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  std::vector<int> pids(const char* name) const {
    std::vector<int> out;
    std::ifstream in(path(name));
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
  fs::path dir;
};

TEST(Process, OutputsApartAndExitStatus) {
  const auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 7"});
  EXPECT_EQ(r.status, ProcessResult::Status::exited);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  // Standard input is the null device: a reader sees its end at once.
  EXPECT_EQ(run_process({"sh", "-c", "cat; echo done"}).out, "done\n");
  // Arguments travel as they are, no shell on the way.
  EXPECT_EQ(run_process({"printf", "%s|", "a b", "$HOME", "'\""}).out, "a b|$HOME|'\"|");
  // Large output on both streams at once does not stall the child.
  const auto big = run_process({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"});
  EXPECT_EQ(big.out.size(), 3000000u);
  EXPECT_EQ(big.err.size(), 2000000u);
  EXPECT_EQ(run_process({"sh", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
}

TEST(Process, MissingProgramIsToldApart) {
  EXPECT_EQ(run_process({"/nonexistent/corvane-tool"}).status, ProcessResult::Status::not_found);
  EXPECT_EQ(run_process({"corvane-no-such-program-anywhere"}).status, ProcessResult::Status::not_found);
  EXPECT_THROW(run_process({}), std::system_error);
  // A file that is there but cannot be run is another failure.
  EXPECT_THROW(run_process({"/dev/null"}), std::system_error);
}

TEST_F(Scratch, TimeOutKillsTheWholeTree) {
  const auto script = "echo $$ > " + path("pids") + "; (sleep 30 & echo $! >> " + path("pids") +
                      "; sleep 30) & echo $! >> " + path("pids") + "; sleep 30";
  const double start = mono_seconds();
  const auto r = run_process({"sh", "-c", script}, {.timeout_s = 0.5});
  EXPECT_LT(mono_seconds() - start, 5.0);
  EXPECT_EQ(r.status, ProcessResult::Status::timed_out);
  EXPECT_EQ(r.exit_code, -1);
  const auto started = pids("pids");
  ASSERT_EQ(started.size(), 3u);
  for (int i = 0; i < 50 && (alive(started[0]) || alive(started[1]) || alive(started[2])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const int pid : started) EXPECT_FALSE(alive(pid)) << pid;
}

// Output past the limit, on either stream, ends the child and everything it started; the
// call answers too_large and keeps none of it.
TEST_F(Scratch, OutputPastTheLimitEndsTheChild) {
  using Status = ProcessResult::Status;
  struct Case { const char* what; std::string script; Status status; size_t out; };
  const std::string record = "echo $$ > " + path("pids") + "; ";
  for (const auto& c : {Case{"endless standard output", record + "yes", Status::too_large, 0},
                        Case{"endless standard error", record + "yes >&2", Status::too_large, 0},
                        Case{"a grandchild writing endlessly", record + "(yes >&2 & echo $! >> " + path("pids") + "; wait)",
                             Status::too_large, 0},
                        Case{"exactly the limit", record + "head -c 65536 /dev/zero", Status::exited, 65536},
                        Case{"one byte past it on standard error", record + "printf ok; head -c 65537 /dev/zero >&2",
                             Status::too_large, 0}}) {
    const auto r = run_process({"sh", "-c", c.script}, {.timeout_s = 20, .max_output = 65536});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out.size(), c.out) << c.what;
    if (c.status == Status::too_large) {
      EXPECT_EQ(r.exit_code, -1) << c.what;
      EXPECT_TRUE(r.err.empty()) << c.what;
    }
    const auto started = pids("pids");
    for (int i = 0; i < 50 && std::any_of(started.begin(), started.end(), alive); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int pid : started) EXPECT_FALSE(alive(pid)) << c.what << ": " << pid;
  }
}

TEST_F(Scratch, GrandchildHoldingThePipesDoesNotHang) {
  // Like an adb server started implicitly: the child exits, its child keeps the pipes.
  const auto script = "sleep 30 & echo $! > " + path("pids") + "; echo started";
  const double start = mono_seconds();
  const auto r = run_process({"sh", "-c", script}, {.timeout_s = 20});
  EXPECT_LT(mono_seconds() - start, 5.0);
  EXPECT_EQ(r.status, ProcessResult::Status::exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  for (const int pid : pids("pids")) ::kill(pid, SIGKILL);
}

TEST(Process, ManyAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const auto r = run_process({"sh", "-c", "echo " + std::to_string(t)});
      if (r.out == std::to_string(t) + "\n" && r.exit_code == 0) ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 8);
}

}  // namespace
}  // namespace corvane
