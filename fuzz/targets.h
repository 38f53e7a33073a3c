// The parsers of outside input, each behind one entry that takes raw bytes: libFuzzer drives
// them (scripts/fuzz), and the unit suite replays the inputs kept in fuzz/corpus/<name>/.
// An entry returns normally or aborts on a broken invariant; it never throws.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::fuzz {

struct Target {
  const char* name;  // also the corpus folder
  void (*run)(std::string_view input);
};

const std::vector<Target>& targets();

}  // namespace corvane::fuzz
