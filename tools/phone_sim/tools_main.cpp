// The phone's own tools, run inside the simulated phone's shell: dumpsys, getprop,
// settings, wm, service, ip, pkill, pidof. One program; its name says which tool it is.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "dumps.h"
#include "phone_state.h"
#include "scenario.h"
#include "shell.h"

namespace corvane::phone_sim {

namespace {

// Prints a dump after applying the device's truncation faults. A rule applies when its non-empty
// match text occurs anywhere in the invocation, such as "dumpsys SurfaceFlinger --list". With a
// 1000-byte dump, bytes = 200 keeps 200, bytes = 5000 keeps all 1000 because of the min, and a
// negative value keeps half, 500.
void emit(const PhoneContext& p, const std::string& invocation, const std::string& text) {
  std::string out = text;
  for (const TruncateRule& rule : p.device.faults.truncate)
    if (!rule.match.empty() && invocation.find(rule.match) != std::string::npos) {
      // A dump cut off in the middle of a line, as when the service's pipe breaks.
      out.resize(rule.bytes < 0 ? out.size() / 2 : std::min(out.size(), static_cast<size_t>(rule.bytes)));
      // The first matching rule wins, so the order of the rules matters when several could match
      // one invocation.
      break;
    }
  // Written by length rather than as a C string, so a zero byte in the text would not end the
  // output early.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int dumpsys(const PhoneContext& p, const std::vector<std::string>& args, const std::string& inv) {
  // The model clock is read once, so everything in one dump describes the same instant.
  int64_t t = p.clock.model_now_ns();
  if (args.empty()) {
    emit(p, inv, "Currently running services:\n  SurfaceFlinger\n  activity\n  battery\n  display\n  window\n");
    return 0;
  }
  if (args[0] == "-l") {
    std::printf("Currently running services:\n  SurfaceFlinger\n  activity\n  battery\n  batteryproperties\n  display\n  window\n");
    return 0;
  }
  std::string svc = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (svc == "SurfaceFlinger") {
    // emit returns nothing; the comma operator makes 0 the exit status of these one-line returns.
    if (!rest.empty() && rest[0] == "--list") return emit(p, inv, sf_list(p, t)), 0;
    if (!rest.empty() && rest[0] == "--latency") return emit(p, inv, sf_latency(p, t, rest.size() > 1 ? rest[1] : "")), 0;
    if (!rest.empty() && rest[0] == "--latency-clear") return 0;
    return emit(p, inv, sf_full(p, t)), 0;
  }
  if (svc == "window") return emit(p, inv, window_dump(p, t, rest)), 0;
  if (svc == "activity") return emit(p, inv, activity_dump(p, t, rest)), 0;
  if (svc == "display") return emit(p, inv, display_dump(p, t)), 0;
  if (svc == "battery") return emit(p, inv, battery_dump(p, t)), 0;
  // An unknown service still exits with 0, so a caller has to notice the message on stderr rather
  // than the status.
  std::fprintf(stderr, "Can't find service: %s\n", svc.c_str());
  return 0;
}

int getprop(const PhoneContext& p, const std::vector<std::string>& args) {
  if (args.empty()) {
    for (const auto& [k, v] : p.device.props) std::printf("[%s]: [%s]\n", k.c_str(), v.c_str());
    return 0;
  }
  std::string v = p.device.prop(args[0]);
  // The second argument is a default that replaces an empty value; with neither, a blank line is
  // printed.
  if (v.empty() && args.size() > 1) v = args[1];
  std::printf("%s\n", v.c_str());
  return 0;
}

// Reads the values that earlier `settings put` runs left in the phone's root directory. Each run
// is a new process, so this file is what carries them over. A missing file gives an empty object,
// and a parse error is swallowed here instead of reaching the handler in tools_main.
nlohmann::json load_settings(const PhoneContext& p) {
  std::ifstream in(p.root / "settings.json");
  nlohmann::json j = nlohmann::json::object();
  if (in) try {
      in >> j;
    } catch (...) {
    }
  return j;
}

int settings(const PhoneContext& p, const std::vector<std::string>& args) {
  auto usage = [] {
    std::fprintf(stderr, "Invalid command: \nusage:  settings [--user <USER_ID> | current] get namespace key\n");
    return 255;
  };
  std::vector<std::string> a = args;
  // The user id is dropped along with its flag, so every user sees the same settings and the verb
  // is at index 0 from here on.
  if (a.size() >= 2 && a[0] == "--user") a.erase(a.begin(), a.begin() + 2);
  if (a.empty()) return usage();
  const std::string& verb = a[0];
  if (a.size() < 2 || (a[1] != "system" && a[1] != "secure" && a[1] != "global")) return usage();
  nlohmann::json stored = load_settings(p);
  if (verb == "get" && a.size() >= 3) {
    // Namespace and key are joined with a slash, as in "system/font_scale"; the stored file and
    // the device's own map share this form. A stored value hides the device's, and a key found in
    // neither prints the word null with status 0.
    std::string key = a[1] + "/" + a[2];
    if (stored.contains(key)) std::printf("%s\n", stored[key].get<std::string>().c_str());
    else if (auto it = p.device.settings.find(key); it != p.device.settings.end()) std::printf("%s\n", it->second.c_str());
    else std::printf("null\n");
    return 0;
  }
  if (verb == "put" && a.size() >= 4) {
    stored[a[1] + "/" + a[2]] = a[3];
    // The whole object is rewritten, which keeps earlier keys because they were loaded above. The
    // temporary stream closes at the end of this statement, so the data is flushed before the tool
    // exits.
    std::ofstream(p.root / "settings.json") << stored.dump();
    return 0;
  }
  if (verb == "list") {
    // rfind with position 0 is a starts-with test. The namespace and slash are then cut off, so
    // "global/adb_enabled" is listed as "adb_enabled=...".
    for (const auto& [k, v] : p.device.settings)
      if (k.rfind(a[1] + "/", 0) == 0) std::printf("%s=%s\n", k.substr(a[1].size() + 1).c_str(), v.c_str());
    return 0;
  }
  return usage();
}

int wm(const PhoneContext& p, const std::vector<std::string>& args) {
  const Device& d = p.device;
  if (!args.empty() && args[0] == "size") {
    std::printf("Physical size: %dx%d\n", d.width, d.height);
    if (!d.override_size.empty()) std::printf("Override size: %s\n", d.override_size.c_str());
    return 0;
  }
  if (!args.empty() && args[0] == "density") {
    std::printf("Physical density: 420\n");
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command '%s'\n", args.empty() ? "" : args[0].c_str());
  return 255;
}

// `service call batteryproperties 1 i32 <id>`: a BatteryProperty as a parcel dump. The
// 64-bit value is split across the first line's last word and the second line's first.
int service(const PhoneContext& p, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "list") {
    std::printf("Found 5 services:\n0\tSurfaceFlinger: [android.ui.ISurfaceComposer]\n1\tactivity: [android.app.IActivityManager]\n"
                "2\tbattery: []\n3\tbatteryproperties: [android.os.IBatteryPropertiesRegistrar]\n4\twindow: [android.view.IWindowManager]\n");
    return 0;
  }
  if (args.size() >= 2 && args[0] == "check") {
    std::printf("Service %s: found\n", args[1].c_str());
    return 0;
  }
  if (args.size() < 2 || args[0] != "call") {
    std::fprintf(stderr, "service: Unknown command %s\n", args.empty() ? "" : args[0].c_str());
    return 1;
  }
  if (args[1] != "batteryproperties") {
    std::printf("service: Service %s does not exist\n", args[1].c_str());
    return 0;
  }
  // The words are call, batteryproperties, 1, i32, id, which puts the id at index 4. A missing or
  // non-numeric id becomes 0 and takes the default case below.
  int prop = args.size() >= 5 ? std::atoi(args[4].c_str()) : 0;
  Readings r = readings_at(p.device, static_cast<double>(p.clock.model_now_ns()) / 1e9);
  int64_t v = 0;
  switch (prop) {
    case 1: v = r.charge_counter_uah; break;
    // The reading is in milliamperes and the reply in microamperes: -250 becomes -250000.
    case 2: v = r.current_ma * 1000; break;
    case 3: v = r.current_ma * 1000; break;
    case 4: v = r.level; break;
    default: v = INT64_MIN; break;
  }
  // Going through unsigned keeps the two's complement bits. -250000 is sent as fffc2f70 (low word)
  // and then ffffffff (high word), so a reader has to join both before taking the sign.
  auto u = static_cast<uint64_t>(v);
  uint32_t words[5] = {0, 0, 1, static_cast<uint32_t>(u & 0xffffffffu), static_cast<uint32_t>(u >> 32)};
  // Builds the text column with the lowest byte of each word first. A level of 85 is the word
  // 00000055 and shows as "U...", since unprintable bytes become dots. Padding to 16 characters
  // keeps the short second line as wide as the first.
  auto ascii = [](const uint32_t* w, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < 4; ++b) {
        auto c = static_cast<unsigned char>(w[i] >> (8 * b));
        s += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
      }
    while (s.size() < 16) s += ' ';
    return s;
  };
  std::printf("Result: Parcel(\n  0x00000000: %08x %08x %08x %08x '%s'\n  0x00000010: %08x                            '%s')\n",
              words[0], words[1], words[2], words[3], ascii(words, 4).c_str(), words[4], ascii(words + 4, 1).c_str());
  return 0;
}

int ip(const PhoneContext& p, const std::vector<std::string>& args) {
  const Wifi& w = p.device.wifi;
  bool oneline = false, v4 = false;
  std::vector<std::string> a;
  // The flags may stand anywhere; what remains in a is the object followed by its arguments.
  for (const std::string& x : args) {
    if (x == "-o") oneline = true;
    else if (x == "-4") v4 = true;
    else a.push_back(x);
  }
  if (a.empty() || (a[0] != "addr" && a[0] != "a" && a[0] != "address" && a[0] != "route" && a[0] != "r")) {
    std::fprintf(stderr, "Object \"%s\" is unknown, try \"ip help\".\n", a.empty() ? "" : a[0].c_str());
    return 255;
  }
  if (a[0] == "route" || a[0] == "r") {
    // An empty address means Wi-Fi is down: no route is printed, yet the status stays 0. Otherwise
    // the last part of the address is replaced, so a.b.c.d gives the network a.b.c.0/24.
    if (!w.ip.empty())
      std::printf("%s.0/24 dev %s proto kernel scope link src %s\n", w.ip.substr(0, w.ip.rfind('.')).c_str(), w.iface.c_str(), w.ip.c_str());
    return 0;
  }
  std::string dev;
  // Later matches overwrite earlier ones. For "addr show dev wlan0", show first yields "dev", then
  // dev yields "wlan0". A bare "addr show" leaves the name empty, which selects all interfaces.
  for (size_t i = 1; i + 1 < a.size(); ++i)
    if (a[i] == "dev" || a[i] == "show") dev = a[i + 1];
  if (a.size() == 3 && (a[1] == "show" || a[1] == "dev")) dev = a[2];
  // One interface row; addr carries its prefix length and is empty when the interface has no
  // address.
  struct If {
    int idx;
    std::string name, flags, addr;
  };
  std::vector<If> ifs = {{1, "lo", "<LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000", "127.0.0.1/8"},
                         {12, "dummy0", "<BROADCAST,NOARP,UP,LOWER_UP> mtu 1500 qdisc noqueue state UNKNOWN group default qlen 1000", ""},
                         {47, w.iface, w.ip.empty() ? "<BROADCAST,MULTICAST> mtu 1500 qdisc mq state DOWN group default qlen 3000"
                                                    : "<BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 3000",
                          w.ip.empty() ? "" : w.ip + "/24"}};
  // Without a device filter nothing can be missing, so the error at the end is reserved for a
  // named device that matches no row.
  bool found = dev.empty();
  for (const If& f : ifs) {
    if (!dev.empty() && f.name != dev) continue;
    found = true;
    // Taking the broadcast address from the Wi-Fi address works because, apart from lo, only the
    // Wi-Fi row can have an address.
    std::string brd = f.addr.empty() || f.name == "lo" ? "" : " brd " + w.ip.substr(0, w.ip.rfind('.')) + ".255";
    std::string scope = f.name == "lo" ? "host" : "global";
    if (oneline) {
      // One-line mode prints only rows with an address, so naming a Wi-Fi interface that is down
      // gives empty output and status 0.
      if (!f.addr.empty())
        std::printf("%d: %s    inet %s%s scope %s %s\\       valid_lft forever preferred_lft forever\n", f.idx, f.name.c_str(),
                    f.addr.c_str(), brd.c_str(), scope.c_str(), f.name.c_str());
      continue;
    }
    std::printf("%d: %s: %s\n", f.idx, f.name.c_str(), f.flags.c_str());
    if (!v4) std::printf("    link/ether 02:00:00:%02x:%02x:%02x brd ff:ff:ff:ff:ff:ff\n", f.idx, 0x1e, 0x5a);
    if (!f.addr.empty())
      std::printf("    inet %s%s scope %s %s\n       valid_lft forever preferred_lft forever\n", f.addr.c_str(), brd.c_str(),
                  scope.c_str(), f.name.c_str());
  }
  if (!found) {
    std::fprintf(stderr, "Device \"%s\" does not exist.\n", dev.c_str());
    return 1;
  }
  return 0;
}

// Streams the file to its end instead of asking for its size, since files under /proc report a
// size of 0. A file that cannot be opened, as when the process has just exited, gives an empty
// string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts "SIGKILL", "KILL" or "9": the prefix is stripped, the table is searched, and numerals
// fall through to atoi.
int signal_number(const std::string& name) {
  static const std::pair<const char*, int> names[] = {{"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                                                      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP},
                                                      {"CONT", SIGCONT}};
  std::string n = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
  for (auto& [k, v] : names)
    if (n == k) return v;
  return std::atoi(n.c_str());
}

// pkill and pidof reach only this phone's processes, never the host's.
int pkill_like(const PhoneContext& p, const std::vector<std::string>& args, bool kill_them) {
  int sig = SIGTERM;
  bool full = false;
  std::string pattern;
  for (const std::string& a : args) {
    // Tested before the general dash case, which would otherwise take -f as the name of a signal.
    if (a == "-f") full = true;
    else if (a.size() > 1 && a[0] == '-' && kill_them) sig = signal_number(a.substr(1));
    else pattern = a;
  }
  if (pattern.empty()) {
    std::fprintf(stderr, kill_them ? "pkill: Needs 1 argument\n" : "pidof: Needs 1 argument\n");
    return kill_them ? 2 : 1;
  }
  // Compiling throws on a malformed pattern; catching it here gives status 2, distinct from the 1
  // that means no process matched.
  std::regex re;
  try {
    re = std::regex(pattern, std::regex::extended);
  } catch (...) {
    std::fprintf(stderr, "pkill: bad regex '%s'\n", pattern.c_str());
    return 2;
  }
  int hits = 0;
  std::string listed;
  for (int pid : phone_processes(p.root)) {
    // With -f, the tool's own command line contains the pattern, so without this it could signal
    // itself before finishing the list.
    if (pid == getpid()) continue;
    // The kernel keeps at most 15 characters of comm, so pkill needs -f to match on a longer name.
    std::string comm = read_all("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string cmd = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by zero bytes. Turning them into blanks lets a pattern
    // span arguments, and trimming the end lets $ anchor on the last one: "sleep\0100\0" becomes
    // "sleep 100".
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    // pkill searches for the pattern anywhere in the text, while pidof wants the exact process
    // name.
    bool match = kill_them ? std::regex_search(full ? cmd : comm, re) : comm == pattern;
    if (!match) continue;
    // Counts matches, not delivered signals; the exit status is 0 if there was at least one and 1
    // otherwise.
    ++hits;
    if (kill_them) kill(pid, sig);
    else listed += (listed.empty() ? "" : " ") + std::to_string(pid);
  }
  if (!kill_them && hits) std::printf("%s\n", listed.c_str());
  return hits ? 0 : 1;
}

}  // namespace

// Picks the tool from the last path component of argv[0]. The phone context is loaded before the
// name is looked at, so a failure there is reported with status 1 even for an unknown tool;
// otherwise an unknown name gives 127, the shell's usual status for a command not found.
int tools_main(int argc, char** argv) {
  std::string name = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string inv = name;
  // Joined with single blanks and without quoting; this is the text that truncation rules are
  // matched against.
  for (const std::string& a : args) inv += " " + a;
  try {
    PhoneContext p = phone_from_env();
    if (name == "dumpsys") return dumpsys(p, args, inv);
    if (name == "getprop") return getprop(p, args);
    if (name == "settings") return settings(p, args);
    if (name == "wm") return wm(p, args);
    if (name == "service") return service(p, args);
    if (name == "ip") return ip(p, args);
    if (name == "pkill") return pkill_like(p, args, true);
    if (name == "pidof") return pkill_like(p, args, false);
    std::fprintf(stderr, "%s: inaccessible or not found\n", name.c_str());
    return 127;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
}

}  // namespace corvane::phone_sim
