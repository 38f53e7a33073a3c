// The desktop mode's window, with a stand-in browser that records how it was started: the
// program opens the page in an app-mode window of its own and ends when the window closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/paths.h"
#include "base/process.h"

#include <unistd.h>

namespace corvane {
namespace {

const fs::path kBuild = CORVANE_BUILD_DIR;
const fs::path kSystemTemp = fs::temp_directory_path();

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class GuiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kSystemTemp / ("corvane_window_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"home", "tmp", "phone"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "scenario.json") << R"({"name": "none", "devices": []})";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("PHONE_SIM_SCENARIO", (root_ / "scenario.json").c_str(), 1);
    ::setenv("PHONE_SIM_STATE", (root_ / "phone").c_str(), 1);
    const std::string path = (kBuild / "phone_sim").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_BROWSER");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A browser stand-in: writes its arguments, one a line, and leaves with `status`.
  fs::path fake_browser(int status) {
    const auto script = root_ / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root_ / "args.txt").string()
                          << "'\nfor a; do case \"$a\" in --user-data-dir=*) mkdir -p \"${a#--user-data-dir=}\";; esac; done\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  ProcessResult run_program() {
    ProcessOptions options;
    options.timeout_s = 60;
    return run_process({(kBuild / "corvane").string()}, options);
  }

  fs::path root_;
};

TEST_F(GuiWindow, OpensAnAppWindowOnThePageAndEndsWhenItCloses) {
  ::setenv("CORVANE_BROWSER", fake_browser(0).c_str(), 1);
  const auto r = run_program();
  ASSERT_EQ(r.status, ProcessResult::Status::exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the key stays out of the console

  const std::string args = read_all(root_ / "args.txt");
  EXPECT_TRUE(std::regex_search(args, std::regex(R"(^--app=http://127\.0\.0\.1:\d+/index\.html#k=[0-9a-f]{64}$)",
                                                 std::regex::multiline)))
      << args;
  EXPECT_NE(args.find("\n--window-size=1180,800\n"), std::string::npos) << args;
  std::smatch profile;
  ASSERT_TRUE(std::regex_search(args, profile, std::regex(R"(--user-data-dir=(\S+))"))) << args;
  EXPECT_EQ(fs::path(profile[1].str()).parent_path(), root_ / "tmp");
  EXPECT_FALSE(fs::exists(profile[1].str()));  // the window's own profile is removed afterwards
  if (::geteuid() == 0) {
    EXPECT_NE(args.find("--no-sandbox"), std::string::npos);
  }
}

TEST_F(GuiWindow, AWindowThatCannotOpenFailsTheProgram) {
  for (const std::string& browser : {fake_browser(3).string(), (root_ / "no-such-browser").string()}) {
    ::setenv("CORVANE_BROWSER", browser.c_str(), 1);
    const auto r = run_program();
    ASSERT_EQ(r.status, ProcessResult::Status::exited) << browser;
    EXPECT_EQ(r.exit_code, 1) << browser;
    EXPECT_NE(r.err.find("无法打开窗口"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvane
