// Console text on Windows: a file or pipe gets the UTF-8 bytes unchanged. (The console side,
// WriteConsoleW, cannot be read back under wine without a display: its screen buffers answer
// no query there.)
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "base/paths.h"
#include "fixture.h"
#include "scratch.h"

namespace corvane {
namespace {

const std::string TEXT = "没有设备 ok";

TEST(WindowsConsole, AFileGetsTheUtf8Bytes) {
  const testing::ScratchDir dir("corvane-console-");
  std::FILE* file = open_file(dir / "out.txt", "wb");
  ASSERT_NE(file, nullptr);
  console_print(file, TEXT);
  std::fclose(file);
  EXPECT_EQ(testing::read_file(dir / "out.txt"), TEXT);
}

}  // namespace
}  // namespace corvane
