// Published real phone outputs kept under tests/fixtures/phone: each file has a few header
// lines ("# source:", "# device:", "# command:", "# cut:") before the text as published.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The published text without its header lines.
inline std::string phone_fixture(const std::string& name) {
  const std::string all = read_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/phone/" + name);
  size_t pos = 0;
  while (pos < all.size()) {
    const auto end = all.find('\n', pos);
    const std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const bool header = line.rfind("# source:", 0) == 0 || line.rfind("# device:", 0) == 0 ||
                        line.rfind("# command:", 0) == 0 || line.rfind("# cut:", 0) == 0;
    if (!header) break;
    pos = end == std::string::npos ? all.size() : end + 1;
  }
  return all.substr(pos);
}

}  // namespace corvane::testing
