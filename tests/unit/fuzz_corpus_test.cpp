// Every input kept in fuzz/corpus/<target>/ (the fuzzers' seeds and what they found) goes
// through its parser again: none may crash, throw or break the parser's invariants.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "targets.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryKeptInputPassesItsParser) {
  const fs::path root = fs::path(CORVANE_SOURCE_DIR) / "fuzz" / "corpus";
  for (const auto& target : fuzz::targets()) {
    size_t inputs = 0;
    for (const auto& entry : fs::directory_iterator(root / target.name)) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_NO_THROW(target.run(testing::read_file(entry.path())));
      ++inputs;
    }
    EXPECT_GT(inputs, 0u) << target.name << " has no corpus";
  }
}

}  // namespace
}  // namespace corvane
