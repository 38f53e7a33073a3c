// Loads a captured phone output from tests/fixtures/phone without its "# " header lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing_support {

inline std::string phone_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/phone/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str(), out;
  std::istringstream lines(text);
  bool header = true;
  for (std::string line; std::getline(lines, line);) {
    if (header && line.rfind("# ", 0) == 0) continue;
    header = false;
    out += line + "\n";
  }
  return out;
}

}  // namespace corvane::testing_support
