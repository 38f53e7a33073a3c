// Command line: trace_processor_shell -Q <sql> <trace>
#include <cstdio>
#include <cstring>
#include <string>

#include "query.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-Q") != 0) {
    std::fprintf(stderr, "usage: %s -Q <sql> <trace>\n", argc > 0 ? argv[0] : "trace_processor_shell");
    return 2;
  }
  const auto query = tp::recognise(argv[2]);
  if (!query) {
    std::fprintf(stderr, "trace_processor: query not supported by this trace processor: %s\n", argv[2]);
    return 1;
  }
  return tp::answer(*query, argv[3], stdout, stderr);
}
