// The tests' side of the stand-in program (tests/fake_tool/main.cpp): a copy of it under the
// name the code looks for, the rules it answers by, and the calls it saw.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/record.h"
#include "base/text.h"
#include "fixture.h"

namespace corvane::testing {

class FakeTool {
 public:
  // `name` without the platform's ".exe".
  FakeTool(const fs::path& dir, const std::string& name, const Record& rules = Record::array())
      : program_(dir / (name + EXE_SUFFIX)), base_(dir / name) {
    fs::copy_file(CORVANE_FAKE_TOOL, program_, fs::copy_options::overwrite_existing);
    answer(rules);
  }

  // Bytes that need not be UTF-8, as a rule's text.
  static Record bytes(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : raw) hex += {digits[c >> 4], digits[c & 15]};
    return Record{{"hex", hex}};
  }

  const fs::path& path() const { return program_; }
  std::string path_text() const { return corvane::path_text(program_); }

  // Replaces the rules and starts their counts afresh.
  void answer(const Record& rules) const {
    std::ofstream(file(".rules"), std::ios::binary) << rules.dump();
    std::error_code ec;
    fs::remove(file(".counts"), ec);
  }

  // Each call's arguments, the oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = read_file(file(".calls"));
    for (const auto line : lines(text))
      if (!line.empty()) out.push_back(Record::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // The same, each call's arguments joined by blanks.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    for (const auto& args : calls()) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  void clear_calls() const {
    std::error_code ec;
    fs::remove(file(".calls"), ec);
  }

 private:
  fs::path file(const char* suffix) const {
    fs::path p = base_;
    return p += suffix;
  }
  fs::path program_, base_;
};

}  // namespace corvane::testing
