// A small stand-in for adb and the phone's tools, for unit tests of the bridge and the
// frame source: shell command lines run in a real sh with fake dumpsys, getprop and
// settings that print the files set with `answer`. Every adb call is written to `calls`.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace corvane::testing {

class FakePhone {
 public:
  FakePhone() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-fakephone-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/r");
    script("adb", R"SH(#!/bin/sh
D="$(cd "$(dirname "$0")" && pwd)"
printf '%s\n' "$*" >> "$D/calls"
if [ "$1" = "-s" ]; then shift 2; fi
case "$1" in
  start-server) exit 0 ;;
  devices) [ -f "$D/r/devices" ] && cat "$D/r/devices"; exit "$(cat "$D/r/devices_rc" 2>/dev/null || echo 0)" ;;
  shell) PATH="$D/bin:$PATH" exec sh -c "$2" ;;
  *) echo "unknown command $1" >&2; exit 1 ;;
esac
)SH");
    script("bin/dumpsys", R"SH(#!/bin/sh
D="$(cd "$(dirname "$0")/.." && pwd)"
case "$1 $2" in
  "SurfaceFlinger --list") f=sf_list ;;
  "SurfaceFlinger --latency") printf '%s' "$3" > "$D/latency_arg"; f=sf_latency ;;
  "SurfaceFlinger ") f=sf_dump; echo dump >> "$D/dumps" ;;
  "display ") f=display ;;
  "window ") f=window ;;
  "activity activities") f=activity ;;
  *) f=none ;;
esac
[ -f "$D/r/$f" ] && cat "$D/r/$f"
exit 0
)SH");
    script("bin/getprop", "#!/bin/sh\nD=\"$(dirname \"$0\")/..\"\ncat \"$D/r/prop_$1\" 2>/dev/null\necho\n");
    script("bin/settings",
           "#!/bin/sh\nD=\"$(dirname \"$0\")/..\"\n[ \"$1 $2 $3\" = \"get system peak_refresh_rate\" ] && "
           "cat \"$D/r/peak_setting\" 2>/dev/null\nexit 0\n");
  }
  ~FakePhone() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  std::string adb() const { return dir_ + "/adb"; }
  // Sets what a phone command prints: devices, sf_list, sf_latency, sf_dump, display,
  // window, activity, prop_<name>, peak_setting.
  void answer(const std::string& name, const std::string& text) const { write(dir_ + "/r/" + name, text); }
  void forget(const std::string& name) const { std::filesystem::remove(dir_ + "/r/" + name); }
  // adb calls so far, one line each, without the start-server call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);)
      if (line != "start-server") out.push_back(line);
    return out;
  }
  void clear_calls() const { std::filesystem::remove(dir_ + "/calls"); }
  int dumps() const {  // full SurfaceFlinger dumps taken
    std::ifstream in(dir_ + "/dumps");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string latency_arg() const { return read_file(dir_ + "/latency_arg"); }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  void script(const std::string& name, const std::string& text) const {
    write(dir_ + "/" + name, text);
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }
  std::string dir_;
};

}  // namespace corvane::testing
