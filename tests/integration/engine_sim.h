// Runs the engine and the console mode against the simulated phone: a fresh folder per
// test for HOME, TMPDIR and the phone's state, a scenario written from the bundled one
// with a few changes, and the simulated adb first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/engine/engine.h"
#include "base/process.h"
#include "base/record.h"
#include "base/text.h"

namespace corvane::test {

namespace fs = std::filesystem;

inline fs::path build_dir() { return CORVANE_BUILD_DIR; }
inline fs::path source_dir() { return CORVANE_SOURCE_DIR; }

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scenario written out in full by the test rather than derived from a bundled one.
struct Scenario {
  Record json;
};

class SimPhone {
 public:
  // `base`: a scenario file of tools/phone_sim/scenarios; `change` edits its JSON.
  explicit SimPhone(const std::string& base, const std::function<void(Record&)>& change = {}) {
    Record scenario = Record::parse(read_text(source_dir() / "tools/phone_sim/scenarios" / base));
    if (change) change(scenario);
    open(scenario);
  }
  explicit SimPhone(const Scenario& whole) { open(whole.json); }
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;
  ~SimPhone() {
    std::error_code ec;
    if (!std::getenv("CORVANE_KEEP_TEST_DIR")) fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  fs::path state() const { return root_ / "state"; }
  fs::path home() const { return root_ / "home"; }
  fs::path log_file() const { return root_ / "tmp" / "corvane.log"; }
  std::string log() const { return read_text(log_file()); }

  // Edits the scenario while the phone runs: every later adb command sees the change.
  void change(const std::function<void(Record&)>& edit) const {
    Record scenario = Record::parse(read_text(root_ / "scenario.json"));
    edit(scenario);
    const fs::path tmp = root_ / "scenario.json.new";
    std::ofstream(tmp) << scenario.dump(2);
    fs::rename(tmp, root_ / "scenario.json");
  }
  // The phone's model time now, in seconds since its first command (what the scenario's
  // times count).
  double model_seconds() const {
    long long origin = 0;
    std::ifstream(state() / "clock") >> origin;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(now.count() - origin) / 1e9;
  }

  // The built program with these arguments; its output and exit code.
  ProcessResult run(const std::vector<std::string>& args, double timeout_s = 120) const {
    std::vector<std::string> argv{(build_dir() / "corvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opt;
    opt.timeout_s = timeout_s;
    return run_process(argv, opt);
  }

 private:
  void open(const Record& scenario) {
    char tmpl[] = "/tmp/corvane_engine_test_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "scenario.json") << scenario.dump(2);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("PHONE_SIM_SCENARIO", (root_ / "scenario.json").c_str(), 1);
    ::setenv("PHONE_SIM_STATE", (root_ / "state").c_str(), 1);
    static const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((build_dir() / "phone_sim").string() + ":" + path).c_str(), 1);
  }

  fs::path root_;
};

// Waits until `done` holds or `timeout_s` passes; true when it holds.
inline bool wait_for(const std::function<bool()>& done, double timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The status of a run that has gathered for `seconds` (its `elapsed`), or null when it did not
// get there within `timeout_s`.
inline Record status_after(Engine& e, double seconds, double timeout_s = 60) {
  Record st;
  const bool got = wait_for(
      [&] {
        st = to_record(e.status());
        return !st["running"].get<bool>() || (st["elapsed"].is_number() && st["elapsed"].get<double>() >= seconds &&
                                              st["phase"].get<std::string>().find("采集") != std::string::npos);
      },
      timeout_s);
  return got && st["running"].get<bool>() ? st : Record();
}

// The median of the rates of a status's live_fps.
inline double median_live_fps(const Record& st) {
  std::vector<double> rates;
  for (const auto& p : st["live_fps"]) rates.push_back(p["fps"].get<double>());
  if (rates.empty()) return 0;
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// The statistics block that --cli prints: from the line "{" after the progress line to the
// matching "}".
inline Record printed_stats(const std::string& out) {
  const auto begin = out.find("\n{\n");
  if (begin == std::string::npos) return Record();
  const auto end = out.find("\n}", begin);
  return Record::parse(out.substr(begin + 1, end + 2 - begin - 1));
}

// The per-second block of a CSV export: its header (the row that begins "Num") and the rows
// after it, split at commas (no cell of that block is quoted). A warning line about lost frame
// time may stand before the header.
struct PerSecondBlock {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
inline PerSecondBlock per_second_block(const std::string& csv) {
  PerSecondBlock block;
  std::istringstream text(csv);
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream split(line);
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    if (!cells.empty() && cells[0] == "Num")
      block.header = cells;
    else if (!block.header.empty() && !cells.empty())
      block.rows.push_back(std::move(cells));
  }
  return block;
}

}  // namespace corvane::test
