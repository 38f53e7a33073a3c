// Runs one phone command line in a real POSIX shell, with the phone's /sys, /proc/stat,
// /proc/meminfo, /data and /sdcard mapped onto the phone's folder and its tools on PATH.
#pragma once

#include <string>

#include "scenario.h"

namespace corvane::phone_sim {

struct ShellSetup {
  std::string scenario_path;  // absolute
  fs::path tools_dir;         // the folder holding dumpsys, getprop … (mounted as /system/bin)
  std::string serial;         // the phone's own serial (not the transport's)
};

// Replaces the process with `sh -c command_line` (or an interactive shell when
// `interactive`), and returns only when that failed, with an exit status.
int exec_phone_shell(const PhoneContext& phone, const ShellSetup& setup, const std::string& command_line,
                     bool interactive);

// Keeps the time-varying files fresh while processes of this phone run: starts one
// background refresher per phone when none runs.
void start_refresher(const PhoneContext& phone);

// Processes started by this phone's shells (they carry PHONE_SIM_ROOT=<root>).
std::vector<int> phone_processes(const fs::path& root);

}  // namespace corvane::phone_sim
