// The process runner against the tests' stand-in program on every platform (exit statuses, a
// missing program, large output on both streams, the output limit, a time-out that ends the
// child's whole tree, arguments that must arrive as they were given), and against POSIX shell
// children for what only POSIX has (signals, process ids in /proc, a standard input to read).
#include "base/clock.h"
#include "base/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "fake_tool.h"
#include "fixture.h"
#include "result_fixture.h"
#include "scratch.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace corvane {
namespace {

using testing::FakeTool;

class Process : public ::testing::Test {
 protected:
  testing::ScratchDir dir{"corvane-proc-"};
  FakeTool child{dir.path(), "child"};
  const std::string program = child.path_text();
};

TEST_F(Process, OutputsApartAndExitStatus) {
  Record rules{{{"args", {"speak"}}, {"out", "out"}, {"err", "err"}, {"code", 7}},
               {{"args", {"streams"}}, {"out_bytes", 3000000}, {"err_bytes", 2000000}}};
  for (const int code : {0, 3, 255}) rules.push_back({{"args", {"exit", std::to_string(code)}}, {"code", code}});
  child.answer(rules);
  for (const int code : {0, 3, 255}) {
    const auto r = run_process({program, "exit", std::to_string(code)});
    EXPECT_EQ(r.status, ProcessResult::Status::exited) << code;
    EXPECT_EQ(r.exit_code, code);
  }
  const auto r = run_process({program, "speak"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  // Large output on both streams at once does not stall the child.
  const auto big = run_process({program, "streams"});
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.out.size(), 3000000u);
  EXPECT_EQ(big.err.size(), 2000000u);
}

// Arguments travel as they are, no shell on the way, whatever the platform's quoting rules.
TEST_F(Process, ArgumentsArriveAsGiven) {
  child.answer(Record{{{"args", Record::array()}}});
  const std::vector<std::string> given{"a b",  "say \"hi\"", "C:\\my dir\\", "x\\\"y", "",    "测试 目录\\结果 一.csv",
                                       "%PATH%", "$HOME",   "'\"",          "tab\there", "*"};
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), given.begin(), given.end());
  const auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(child.calls().size(), 1u);
  EXPECT_EQ(child.calls()[0], given);
}

TEST_F(Process, MissingProgramIsToldApart) {
  EXPECT_EQ(run_process({path_text(dir / "corvane-no-such-tool")}).status, ProcessResult::Status::not_found);
  EXPECT_EQ(run_process({"corvane-no-such-program-anywhere"}).status, ProcessResult::Status::not_found);
  EXPECT_THROW(run_process({}), std::system_error);
  // A file that is there but cannot be run is another failure.
  const fs::path text = dir / (std::string("not-a-program") + EXE_SUFFIX);
  testing::write_file(text, "just text\n");
  EXPECT_THROW(run_process({path_text(text)}), std::system_error);
}

// The grandchild would create the marker 3 s after its start, had it survived.
TEST_F(Process, TimeOutEndsTheWholeTree) {
  const fs::path marker = dir / "late";
  child.answer(Record{{{"args", {"tree"}}, {"spawn", {"late", path_text(marker)}}, {"sleep_s", 60}},
                      {{"args", {"late"}}, {"sleep_s", 3}, {"write", {{"arg", 1}, {"bytes", 0}}}}});
  const double start = mono_seconds();
  const auto r = run_process({program, "tree"}, {.timeout_s = 1.5});
  EXPECT_EQ(r.status, ProcessResult::Status::timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(mono_seconds() - start, 10);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(marker)) << "the grandchild outlived the time-out";
}

// A cancel ends the child and its grandchild as a time-out does: set while they run, or
// already set at the start. An unset cancel changes nothing.
TEST_F(Process, CancelEndsTheWholeTree) {
  const fs::path marker = dir / "late";
  child.answer(Record{{{"args", {"tree"}}, {"spawn", {"late", path_text(marker)}}, {"sleep_s", 60}},
                      {{"args", {"late"}}, {"sleep_s", 3}, {"write", {{"arg", 1}, {"bytes", 0}}}},
                      {{"args", {"quick"}}, {"out", "done"}}});
  Event cancel;
  EXPECT_EQ(run_process({program, "quick"}, {.cancel = &cancel}).out, "done");

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel.set();
  });
  const double start = mono_seconds();
  const auto r = run_process({program, "tree"}, {.timeout_s = 60, .cancel = &cancel});
  canceller.join();
  EXPECT_EQ(r.status, ProcessResult::Status::cancelled);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(mono_seconds() - start, 10);

  const auto again = run_process({program, "tree"}, {.timeout_s = 60, .cancel = &cancel});
  EXPECT_EQ(again.status, ProcessResult::Status::cancelled);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(marker)) << "a grandchild outlived the cancel";
}

// Output past the limit, on either stream, ends the child; the call answers too_large and
// keeps none of it.
TEST_F(Process, OutputPastTheLimitEndsTheChild) {
  using Status = ProcessResult::Status;
  constexpr size_t endless = size_t{1} << 40;
  child.answer(Record{{{"args", {"out"}}, {"out_bytes", endless}},
                      {{"args", {"err"}}, {"err_bytes", endless}},
                      {{"args", {"grandchild"}}, {"spawn", {"err"}}, {"sleep_s", 60}},
                      {{"args", {"limit"}}, {"out_bytes", 65536}},
                      {{"args", {"past"}}, {"out", "ok"}, {"err_bytes", 65537}}});
  struct Case { const char* what; const char* arg; Status status; size_t out; };
  for (const auto& c : {Case{"endless standard output", "out", Status::too_large, 0},
                        Case{"endless standard error", "err", Status::too_large, 0},
                        Case{"a grandchild writing endlessly", "grandchild", Status::too_large, 0},
                        Case{"exactly the limit", "limit", Status::exited, 65536},
                        Case{"one byte past it on standard error", "past", Status::too_large, 0}}) {
    const auto r = run_process({program, c.arg}, {.timeout_s = 20, .max_output = 65536});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out.size(), c.out) << c.what;
    if (c.status == Status::too_large) {
      EXPECT_EQ(r.exit_code, -1) << c.what;
      EXPECT_TRUE(r.err.empty()) << c.what;
    }
  }
}

TEST_F(Process, ManyAtOnce) {
  Record rules = Record::array();
  for (int t = 0; t < 8; ++t) rules.push_back({{"args", {std::to_string(t)}}, {"out", std::to_string(t) + "\n"}});
  child.answer(rules);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const auto r = run_process({program, std::to_string(t)});
      if (r.out == std::to_string(t) + "\n" && r.exit_code == 0) ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 8);
}

#ifndef _WIN32
// ---- POSIX children: signals, /proc, standard input ----

// A process still running: its /proc entry exists and is not a zombie.
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class PosixProcess : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir / name).string(); }
  std::vector<int> pids(const char* name) const {
    std::vector<int> out;
    std::ifstream in(path(name));
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
  void expect_all_ended(const char* what) const {
    const auto started = pids("pids");
    for (int i = 0; i < 50 && std::any_of(started.begin(), started.end(), alive); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int pid : started) EXPECT_FALSE(alive(pid)) << what << ": " << pid;
  }
  testing::ScratchDir dir{"corvane-proc-"};
};

TEST_F(PosixProcess, SignalsStandardInputAndPrograms) {
  // Standard input is the null device: a reader sees its end at once.
  EXPECT_EQ(run_process({"sh", "-c", "cat; echo done"}).out, "done\n");
  EXPECT_EQ(run_process({"sh", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
  EXPECT_THROW(run_process({"/dev/null"}), std::system_error);
}

TEST_F(PosixProcess, TimeOutAndOutputLimitKillEveryProcessOfTheTree) {
  const auto record = "echo $$ > " + path("pids") + "; ";
  const auto tree = record + "(sleep 30 & echo $! >> " + path("pids") + "; sleep 30) & echo $! >> " + path("pids") +
                    "; sleep 30";
  // Long enough for a loaded machine's shell to start the whole tree before the time-out.
  const auto r = run_process({"sh", "-c", tree}, {.timeout_s = 2});
  EXPECT_EQ(r.status, ProcessResult::Status::timed_out);
  ASSERT_EQ(pids("pids").size(), 3u);
  expect_all_ended("time-out");

  const auto writer = record + "(yes >&2 & echo $! >> " + path("pids") + "; wait)";
  EXPECT_EQ(run_process({"sh", "-c", writer}, {.timeout_s = 20, .max_output = 65536}).status,
            ProcessResult::Status::too_large);
  ASSERT_EQ(pids("pids").size(), 2u);
  expect_all_ended("output limit");
}

TEST_F(PosixProcess, GrandchildHoldingThePipesDoesNotHang) {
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
#endif

}  // namespace
}  // namespace corvane
