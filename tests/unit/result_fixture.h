// Files a test writes and reads back, and the stored run results under tests/fixtures/results.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/record.h"
#include "fixture.h"

namespace corvane::testing {

// Writes the bytes as they are, replacing what the file held.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A run's result record as the engine keeps it (tests/fixtures/results/<name>).
inline Record result_fixture(const std::string& name) {
  return Record::parse(read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/fixtures/results" / name));
}

}  // namespace corvane::testing
