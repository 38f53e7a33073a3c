// libFuzzer entry for one target of targets.cpp, chosen at build time (FUZZ_TARGET).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* target = [] {
    for (const auto& t : corvane::fuzz::targets())
      if (std::strcmp(t.name, FUZZ_TARGET) == 0) return &t;
    std::abort();
  }();
  target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
