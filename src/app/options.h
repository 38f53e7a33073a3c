// The command line: options, their parsing and the modes they select.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct Options {
  bool cli = false;                // run one benchmark in the console
  int seconds = 10;                // length of the --cli run; 0 or less means 30 seconds
  bool no_perfetto = false;        // the --cli run does not use Perfetto
  std::optional<std::string> csv;  // export the --cli run's CSV there
  bool report = false;             // render the --cli run's report image
  std::optional<std::string> serial;  // the phone the --cli run measures (else ANDROID_SERIAL, else the first)
  bool json = false;               // the --cli run ends with its result as one line of JSON
  int counter_test = 0;            // seconds of the frame-counter test; not 0 selects it
  std::optional<std::pair<std::string, std::string>> compare;  // two history entries to compare
};

struct ParsedOptions {
  Options options;
  bool help = false;   // -h or --help: print usage() and end with status 0
  std::string error;   // not empty: a malformed command line, status 2 with usage()
};

// Parses the arguments after the program name. A long option may be shortened to a prefix
// that names only one option; a value follows after a blank or after "=".
ParsedOptions parse_options(const std::vector<std::string>& args);
std::string usage();

// The modes that main dispatches to; each returns the process exit code. They are defined
// beside the mode they run (the console run, the desktop window).
int run_cli(const Options& options);
int run_compare(const Options& options);
int run_gui();

}  // namespace corvane
