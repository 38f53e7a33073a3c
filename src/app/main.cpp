// Entry point: reads the command line and runs one mode.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/gui.h"
#include "app/options.h"
#include "app/shell.h"
#include "core/adb.h"

namespace corvane {
namespace {

// Background threads may still run when a mode ends: the process ends here, with the
// streams flushed, rather than through static destructors.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int run_mode(const Options& options) {
  if (options.counter_test != 0) {
    Adb adb;
    return counter_test(adb, options.counter_test);
  }
  if (options.cli) return run_cli(options);
  return run_gui();
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = parse_options(args);
  if (parsed.help) {
    std::fputs(usage().c_str(), stdout);
    finish(0);
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\ncorvane: 错误: %s\n", usage().c_str(), parsed.error.c_str());
    finish(2);
  }
  try {
    finish(run_mode(parsed.options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane: %s\n", e.what());
  } catch (...) {
    std::fputs("corvane: 未知错误\n", stderr);
  }
  finish(1);
}
