// Entry point: reads the command line and runs one mode.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/window/gui.h"
#include "app/options.h"
#include "app/counter_test.h"
#include "base/console.h"
#include "base/environment.h"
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
  if (options.compare) return run_compare(options);
  if (options.cli) return run_cli(options);
  return run_gui();
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const auto parsed = parse_options(program_args(argc, argv));
  // Started from Explorer the program has no console and shows only its window; started
  // from cmd or PowerShell it prints to theirs.
  attach_parent_console();
  if (parsed.help) {
    console_print(stdout, usage());
    finish(0);
  }
  if (!parsed.error.empty()) {
    console_print(stderr, usage() + "\ncorvane: 错误: " + parsed.error + "\n");
    finish(2);
  }
  try {
    finish(run_mode(parsed.options));
  } catch (const std::exception& e) {
    console_print(stderr, std::string("corvane: ") + e.what() + "\n");
  } catch (...) {
    console_print(stderr, "corvane: 未知错误\n");
  }
  finish(1);
}
