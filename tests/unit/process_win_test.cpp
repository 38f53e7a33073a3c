// The Windows process runner, run under wine against a small child program of its own
// (tests/windows/child_program.cpp): exit statuses, a missing program, large output on both
// streams, a time-out that ends the child's whole tree, and arguments that must arrive as
// they were given.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane {
namespace {

const std::string kChild = CORVANE_BUILD_DIR "/stand-ins/child_program/child.exe";

TEST(WindowsProcess, ExitStatusesAndAMissingProgram) {
  for (const int code : {0, 3, 255}) {
    const auto r = run_process({kChild, "exit", std::to_string(code)});
    EXPECT_EQ(r.status, ProcessResult::Status::exited) << code;
    EXPECT_EQ(r.exit_code, code);
  }
  EXPECT_EQ(run_process({path_text(temp_dir() / "corvane-no-such-program.exe")}).status,
            ProcessResult::Status::not_found);
}

TEST(WindowsProcess, LargeOutputOnBothStreamsDoesNotStall) {
  const auto r = run_process({kChild, "streams", "3000000", "2000000"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
  const std::vector<std::string> given{"a b", "say \"hi\"", "C:\\my dir\\", "x\\\"y", "", "测试 目录\\结果 一.csv",
                                       "%PATH%", "tab\there"};
  std::vector<std::string> argv{kChild, "args"};
  argv.insert(argv.end(), given.begin(), given.end());
  const auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> got;
  for (const auto line : lines(r.out)) got.emplace_back(line);
  EXPECT_EQ(got, given);
}

TEST(WindowsProcess, TimeOutEndsTheWholeTree) {
  const fs::path marker = temp_dir() / ("corvane-late-" + std::to_string(mono_seconds()));
  const double start = mono_seconds();
  const auto r = run_process({kChild, "tree", path_text(marker)}, {.timeout_s = 1.5});
  EXPECT_EQ(r.status, ProcessResult::Status::timed_out);
  EXPECT_LT(mono_seconds() - start, 10);
  // The grandchild would create the marker 3 s after its start, had it survived.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(marker, ec)) << "the grandchild outlived the time-out";
  fs::remove(marker, ec);
}

}  // namespace
}  // namespace corvane
