// Command line: trace_processor_shell -Q <sql> <trace>
#include <cstdio>
#include <string>

#include "base/environment.h"
#include "query.h"

int main(int argc, char** argv) {
  // UTF-8 arguments: a trace under a folder with Chinese in its name is found on Windows too.
  const auto args = corvane::program_args(argc, argv);
  if (args.size() != 3 || args[0] != "-Q") {
    std::fputs("usage: trace_processor_shell -Q <sql> <trace>\n", stderr);
    return 2;
  }
  const auto query = tp::recognise(args[1]);
  if (!query) {
    std::fprintf(stderr, "trace_processor: query not supported by this trace processor: %s\n", args[1].c_str());
    return 1;
  }
  return tp::answer(*query, args[2], stdout, stderr);
}
