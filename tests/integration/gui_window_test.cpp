// The desktop mode's window, with a stand-in browser that records how it was started: the
// program opens the page in an app-mode window of its own and ends when the window closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/paths.h"
#include "engine_sim.h"

#include <unistd.h>

namespace corvane {
namespace {

class GuiWindow : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("CORVANE_BROWSER"); }

  // A browser stand-in: writes its arguments, one a line, and leaves with `status`.
  fs::path fake_browser(int status) {
    const auto script = phone_.root() / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file().string()
                          << "'\nfor a; do case \"$a\" in --user-data-dir=*) mkdir -p \"${a#--user-data-dir=}\";; esac; done\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The program without options: the desktop mode.
  ProcessResult run_program() const { return phone_.run({}, 60); }

  fs::path args_file() const { return phone_.root() / "args.txt"; }

  test::SimPhone phone_{test::Scenario{{{"name", "none"}, {"devices", Record::array()}}}};
};

TEST_F(GuiWindow, OpensAnAppWindowOnThePageAndEndsWhenItCloses) {
  ::setenv("CORVANE_BROWSER", fake_browser(0).c_str(), 1);
  const auto r = run_program();
  ASSERT_EQ(r.status, ProcessResult::Status::exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the key stays out of the console

  const std::string args = test::read_text(args_file());
  EXPECT_TRUE(std::regex_search(args, std::regex(R"(^--app=http://127\.0\.0\.1:\d+/index\.html#k=[0-9a-f]{64}$)",
                                                 std::regex::multiline)))
      << args;
  EXPECT_NE(args.find("\n--window-size=1180,800\n"), std::string::npos) << args;
  std::smatch profile;
  ASSERT_TRUE(std::regex_search(args, profile, std::regex(R"(--user-data-dir=(\S+))"))) << args;
  EXPECT_EQ(fs::path(profile[1].str()).parent_path(), phone_.root() / "tmp");
  EXPECT_FALSE(fs::exists(profile[1].str()));  // the window's own profile is removed afterwards
  if (::geteuid() == 0) {
    EXPECT_NE(args.find("--no-sandbox"), std::string::npos);
  }
}

TEST_F(GuiWindow, AWindowThatCannotOpenFailsTheProgram) {
  for (const std::string& browser : {fake_browser(3).string(), (phone_.root() / "no-such-browser").string()}) {
    ::setenv("CORVANE_BROWSER", browser.c_str(), 1);
    const auto r = run_program();
    ASSERT_EQ(r.status, ProcessResult::Status::exited) << browser;
    EXPECT_EQ(r.exit_code, 1) << browser;
    EXPECT_NE(r.err.find("无法打开窗口"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvane
