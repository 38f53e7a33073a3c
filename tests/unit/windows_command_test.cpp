// The Windows command line that the process runner and the window hand to CreateProcessW:
// the child's parser must split it back into exactly the arguments given.
#include "base/windows_command.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheChildWouldSplitOrStrip) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"adb", "-s", "R5CT1", "shell"}, "adb -s R5CT1 shell"},
           {{"C:\\Program Files\\Google\\chrome.exe", "--app=http://127.0.0.1:8000/"},
            "\"C:\\Program Files\\Google\\chrome.exe\" --app=http://127.0.0.1:8000/"},
           {{"a", ""}, "a \"\""},
           {{"tab\there"}, "\"tab\there\""},
           // Backslashes before a quote are doubled and the quote escaped; elsewhere literal.
           {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
           {{"x\\\"y"}, "\"x\\\\\\\"y\""},
           {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
           {{"C:\\dir\\"}, "C:\\dir\\"},
           {{"--user-data-dir=C:\\用户\\临时 文件"}, "\"--user-data-dir=C:\\用户\\临时 文件\""},
       }) {
    EXPECT_EQ(windows_command_line(c.argv), c.want) << c.want;
  }
}

}  // namespace
}  // namespace corvane
