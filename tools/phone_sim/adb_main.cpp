// The simulated adb: the real tool's command line, texts, exit codes and quirks, answered
// from the scenario and its state folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "phone_state.h"
#include "scenario.h"
#include "shell.h"

namespace corvane::phone_sim {

int tools_main(int argc, char** argv);  // the phone-side tools (tools_main.cpp)

namespace {

using json = nlohmann::json;

// Writes a time-stamped progress mark to standard error when PHONE_SIM_TRACE is set, even if it is
// set to an empty string. The variable is looked up once, on the first call.
void trace(const char* what) {
  static const bool on = std::getenv("PHONE_SIM_TRACE") != nullptr;
  if (!on) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are cut to microseconds to fit the six-digit fraction: 1 s and 2345678 ns print as
  // [1.002345].
  std::fprintf(stderr, "[%ld.%06ld] %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000, what);
}

// A transfer stuck for good, as over a wedged connection: only a kill ends it.
[[noreturn]] void hang_until_killed() {
  // The endless loop keeps the [[noreturn]] promise, since each single sleep does come to an end.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The host-side state of the simulated adb: server running, Wi-Fi connections, TCP mode,
// pairings. Guarded by a file lock, since several adb commands may run at once.
class HostState {
 public:
  // Takes the lock first and reads adb.json second, so that the whole read, change and write of
  // one command is seen by the others as one step. The lock sits on a file of its own because
  // release() renames a new file over adb.json: a lock on adb.json would stay with the replaced
  // file and no longer keep others out.
  explicit HostState(fs::path state) : state_(std::move(state)) {
    fs::create_directories(state_);
    fd_ = ::open((state_ / "adb.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // Blocks until the adb command that holds the lock lets go of it or ends.
    if (fd_ >= 0) flock(fd_, LOCK_EX);
    std::ifstream in(state_ / "adb.json");
    if (in) {
      try {
        in >> j_;
      } catch (...) {
        // An unreadable document counts as a fresh state, with no server running and no
        // connections, instead of failing the command.
        j_ = json::object();
      }
    }
    // Without a file j_ is still null, and value() throws on anything but an object, so the
    // readers of view() depend on this line.
    if (!j_.is_object()) j_ = json::object();
  }
  // Running release() a second time does nothing, because the first run cleared dirty_ and fd_. A
  // handler may therefore release early and leave the rest to the destructor.
  ~HostState() { release(); }
  // Writes what changed and lets other adb commands in.
  void release() {
    // Order matters here: the document is written before the lock goes, so the next command to get
    // the lock reads the new contents.
    if (dirty_) {
      fs::path tmp = state_ / "adb.json.tmp";
      {
        // The inner block closes the stream, which flushes it, before the rename puts the file in
        // place. A reader thus finds either the old document or the complete new one.
        std::ofstream out(tmp);
        out << j_.dump(2);
      }
      // The error_code form keeps rename from throwing, which matters because release() also runs
      // inside the destructor, where an escaping exception would end the program.
      std::error_code ec;
      fs::rename(tmp, state_ / "adb.json", ec);
      dirty_ = false;
    }
    // Closing the only descriptor of the lock file also drops the flock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Access for changing the document. It marks the state as dirty even if the caller changes
  // nothing, so use view() for reading. Use it only before release(): a later change would still
  // be written by the destructor, but without the lock.
  json& doc() {
    dirty_ = true;
    return j_;
  }
  const json& view() const { return j_; }

 private:
  fs::path state_;
  // -1 means that no lock is held, either because the file was not opened or because release() has
  // run.
  int fd_ = -1;
  json j_;
  bool dirty_ = false;
};

// One line of `adb devices`: a way to reach a phone. A phone connected over Wi-Fi can appear
// twice, once under its own serial and once under the connection's, with both entries pointing to
// the same Device. That pointer leads into Adb::scenario, so the scenario's device list must not
// change while a Transport is in use.
struct Transport {
  std::string serial;
  std::string state;
  const Device* device = nullptr;
  int transport_id = 0;
  // Empty for a network connection, which is how select() tells -d phones from -e phones.
  std::string usb;
};

// One adb command from start to end. adb_main fills in the scenario and the paths, run() parses
// the options into the fields below and picks the handler, and most handlers follow the same path:
// ensure_server(), select(), then the work. Handlers that may take long release the HostState
// before that work.
struct Adb {
  Scenario scenario;
  fs::path state;
  fs::path self;       // this executable
  fs::path tools_dir;  // system/bin beside it
  std::string serial;  // -s
  // 0 means that -t was not given.
  int want_tid = 0;    // -t
  bool want_usb = false, want_tcp = false;
  // Model time in nanoseconds, against which the scenario's fault times are checked. run() sets it
  // before any handler starts, and wait_for() renews it on each turn.
  int64_t model_now = 0;
  std::string command;        // the arguments, for PHONE_SIM_LOG
  // Mutable because select() is const and yet logs. It holds the log to one line per command.
  mutable bool logged = false;

  std::string prog() const { return scenario.host == "windows" ? "adb.exe" : "adb"; }

  // PHONE_SIM_LOG names a file that receives one line per command: "<phone>\t<arguments>",
  // the phone being the one the command went to ("-" when it went to none). Written when the
  // phone is picked, since a shell command then becomes the phone's shell; one write per
  // line, so that commands running at once never mix their lines.
  void log_command(const std::string& phone) const {
    const char* file = std::getenv("PHONE_SIM_LOG");
    if (logged || !file || !*file) return;
    logged = true;
    std::string line = phone + "\t" + command;
    // A line break inside an argument would split the record in two, so it becomes a space.
    for (char& c : line)
      if (c == '\n') c = ' ';
    line += '\n';
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

  // Returns the exit status 1, so that a handler can end with `return fail(…)`.
  int fail(const std::string& msg) const {
    std::fprintf(stderr, "%s: %s\n", prog().c_str(), msg.c_str());
    return 1;
  }

  // Marks the server as running and prints the daemon notice if it was not, which happens on the
  // first use of a state folder and after kill-server. The notice goes to standard error, so the
  // output that callers parse stays free of it.
  void ensure_server(HostState& hs) const {
    if (hs.view().value("server", false)) return;
    hs.doc()["server"] = true;
    std::fprintf(stderr, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n");
  }

  // Builds the current list of phones: first the scenario's devices in their order, then the
  // connections made by connect(). States are worked out anew from model_now on each call, and a
  // negative fault time means that the event does not happen.
  std::vector<Transport> transports(const HostState& hs) const {
    std::vector<Transport> out;
    for (const Device& d : scenario.devices) {
      // Fault times are seconds and model_now is nanoseconds: with gone_at_s at 2.5 the phone is
      // listed up to 2499999999 and missing from 2500000000 on.
      if (d.faults.gone_at_s >= 0 && model_now >= static_cast<int64_t>(d.faults.gone_at_s * 1e9)) continue;
      std::string st = d.state;
      if (st == "unauthorized" && d.authorized_at_s >= 0 && model_now >= static_cast<int64_t>(d.authorized_at_s * 1e9))
        st = "device";
      // Checked after the authorization, so a phone that has both been authorized and gone offline
      // is listed as offline.
      if (d.faults.offline_at_s >= 0 && model_now >= static_cast<int64_t>(d.faults.offline_at_s * 1e9)) st = "offline";
      out.push_back({d.serial, st, &d, d.transport_id, d.usb});
    }
    if (hs.view().contains("connected"))
      for (const json& c : hs.view().at("connected")) {
        // A connection record names its phone by serial in "of". A record whose phone is not in
        // this scenario is passed over.
        const Device* dev = nullptr;
        for (const Device& d : scenario.devices)
          if (d.serial == c.value("of", "")) dev = &d;
        if (!dev) continue;
        if (dev->faults.gone_at_s >= 0 && model_now >= static_cast<int64_t>(dev->faults.gone_at_s * 1e9)) continue;
        out.push_back({c.value("serial", ""), "device", dev, c.value("transport_id", 0), ""});
      }
    return out;
  }

  // Picks the phone a device command goes to, as adb does; on failure returns the error
  // text without the program prefix.
  std::optional<Transport> select(const HostState& hs, std::string& error) const {
    // Works in two steps: find exactly one candidate, then check that its state allows commands.
    // Because the state comes second, an offline or unauthorized phone still counts towards "more
    // than one device".
    std::vector<Transport> all = transports(hs);
    std::optional<Transport> hit;
    std::string want = serial;
    if (want.empty() && want_tid == 0)
      if (const char* e = std::getenv("ANDROID_SERIAL"); e && *e) want = e;
    // ANDROID_SERIAL is consulted only when neither -s nor -t was given. With both options a
    // transport that matches either one is taken, and the last match in the list wins.
    if (!want.empty() || want_tid) {
      for (const Transport& t : all)
        if ((!want.empty() && t.serial == want) || (want_tid && t.transport_id == want_tid)) hit = t;
      if (!hit) {
        error = !want.empty() ? "device '" + want + "' not found" : "no device with transport id '" + std::to_string(want_tid) + "'";
        return std::nullopt;
      }
    } else {
      // Without a serial or id, -d keeps the transports with a USB path and -e those without.
      // Giving both leaves nothing, which ends in the "no devices found" error.
      std::vector<Transport> pool;
      for (const Transport& t : all)
        if ((!want_usb || !t.usb.empty()) && (!want_tcp || t.usb.empty())) pool.push_back(t);
      if (pool.empty()) {
        error = want_usb ? "no devices found" : "no devices/emulators found";
        return std::nullopt;
      }
      if (pool.size() > 1) {
        error = want_usb ? "more than one device" : "more than one device/emulator";
        return std::nullopt;
      }
      hit = pool.front();
    }
    if (hit->state == "unauthorized") {
      error = "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that seems "
              "wrong.\nOtherwise check for a confirmation dialog on your device.";
      return std::nullopt;
    }
    if (hit->state == "offline") {
      error = "device offline";
      return std::nullopt;
    }
    // Compared by prefix, so that a state that goes on with details after "no permissions" is
    // caught as well.
    if (hit->state.rfind("no permissions", 0) == 0) {
      error = "insufficient permissions for device: user in plugdev group; are your udev rules wrong?\nSee "
              "[http://developer.android.com/tools/device.html] for more information";
      return std::nullopt;
    }
    if (hit->state != "device" && hit->state != "recovery" && hit->state != "sideload") {
      error = "device still " + hit->state;
      return std::nullopt;
    }
    // Logged only once the phone is accepted. A command refused above is logged by adb_main with
    // "-" instead.
    log_command(hit->serial);
    return hit;
  }

  // Replaces each byte that is not a letter or digit, so "Pixel 8" becomes "Pixel_8" and the
  // space-separated fields of the long listing stay whole. The cast is needed because isalnum is
  // undefined for negative char values.
  static std::string sanitize(const std::string& s) {
    std::string o;
    for (char c : s) o += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return o;
  }

  // Lists every transport whatever its state, without select(), so unauthorized and offline phones
  // show up here although other commands refuse them.
  int devices(HostState& hs, bool longform) const {
    ensure_server(hs);
    std::string out = "List of devices attached\n";
    for (const Transport& t : transports(hs)) {
      if (!longform) {
        out += t.serial + "\t" + t.state + "\n";
        continue;
      }
      // Serials shorter than 22 characters are padded to line up the states. snprintf cuts
      // anything beyond the buffer.
      char pad[512];
      std::snprintf(pad, sizeof pad, "%-22s %s", t.serial.c_str(), t.state.c_str());
      out += pad;
      if (!t.usb.empty()) out += " usb:" + t.usb;
      if (t.state == "device")
        out += " product:" + sanitize(t.device->prop("ro.product.name")) + " model:" +
               sanitize(t.device->prop("ro.product.model")) + " device:" + sanitize(t.device->prop("ro.product.device"));
      out += " transport_id:" + std::to_string(t.transport_id) + "\n";
    }
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  PhoneContext phone(const Device& d) const { return phone_context(scenario, d, state); }

  // True if a rule names this command line, in full or by a part of it, and its start time has
  // come. Empty patterns are skipped, because find() reports an empty text as present in every
  // line.
  static bool hangs(const Device& d, const std::string& line, int64_t model_ns) {
    for (const HangRule& r : d.faults.hang)
      if (((!r.exact.empty() && line == r.exact) || (!r.match.empty() && line.find(r.match) != std::string::npos)) &&
          static_cast<double>(model_ns) / 1e9 >= r.from_s)
        return true;
    return false;
  }

  static void sleep_s(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }

  // Picks the phone under the lock, then lets the lock go, applies the scenario's delays and
  // hangs, and hands the command line to the phone's shell, whose result becomes the exit status.
  int shell(HostState& hs, const std::vector<std::string>& args) {
    ensure_server(hs);
    std::string err;
    auto t = select(hs, err);
    if (!t) return fail(err);
    std::vector<std::string> rest = args;
    // Options of the shell service that change nothing here.
    while (!rest.empty() && (rest[0] == "-T" || rest[0] == "-t" || rest[0] == "-tt" || rest[0] == "-x" || rest[0] == "-n"))
      rest.erase(rest.begin());
    std::string line;
    // The arguments are joined with single spaces and not quoted again: {"echo", "a b"} reaches
    // the phone as `echo a b`. The slow and hang rules are compared with this joined text.
    for (size_t i = 0; i < rest.size(); ++i) line += (i ? " " : "") + rest[i];
    // Released before the delays, the hang and the shell itself. Otherwise one slow command would
    // block every other adb command in the HostState constructor.
    hs.release();
    trace("selected");
    const Device& d = *t->device;
    PhoneContext p = phone(d);
    trace("context");
    refresh_phone_tree(p, p.clock.model_now_ns());
    trace("refreshed");
    sleep_s(d.faults.slow_all_s);
    // Only the first matching rule counts, and its delay comes on top of slow_all_s: 0.2 s for all
    // and 1 s for this line make 1.2 s.
    for (const SlowRule& r : d.faults.slow)
      if ((!r.exact.empty() && line == r.exact) || (!r.match.empty() && line.find(r.match) != std::string::npos)) {
        sleep_s(r.delay_s);
        break;
      }
    // The clock is read again after the sleeps, so a delay can carry a command past a rule's
    // from_s and into the hang.
    if (hangs(d, line, p.clock.model_now_ns())) {
      trace("hangs");
      for (;;) sleep_s(3600);
    }
    start_refresher(p);
    trace("refresher");
    // Text still held in the stdio buffers has to go out before the shell writes to the same
    // outputs, or the order of the lines would change.
    std::fflush(stdout);
    std::fflush(stderr);
    ShellSetup setup{scenario.path.string(), tools_dir, d.serial};
    return exec_phone_shell(p, setup, line, rest.empty());
  }

  // A phone path as a path in the phone's folder; empty when the phone would refuse it.
  static fs::path map_remote(const PhoneContext& p, const std::string& remote) {
    // Normalizing first resolves "..", so "/data/../etc" is judged as "/etc", which has no folder
    // here, and the result is empty.
    fs::path r = fs::path(remote).lexically_normal();
    std::string s = r.string();
    auto under = [&](const std::string& prefix, const fs::path& to) -> std::optional<fs::path> {
      if (s == prefix) return to;
      // The slash after the prefix keeps "/database" from passing as something inside "/data".
      // "/storage/emulated/0/a.txt" and "/sdcard/a.txt" lead to the same file.
      if (s.rfind(prefix + "/", 0) == 0) return to / s.substr(prefix.size() + 1);
      return std::nullopt;
    };
    if (auto m = under("/data", p.root / "data")) return *m;
    if (auto m = under("/sdcard", p.root / "sdcard")) return *m;
    if (auto m = under("/storage/emulated/0", p.root / "sdcard")) return *m;
    if (auto m = under("/sys", p.root / "sys")) return *m;
    return {};
  }

  static std::string rate_line(uint64_t bytes, double secs) {
    char b[128];
    // The floor of half a millisecond avoids a division by zero, while the printed time stays as
    // measured: 1000 bytes in 0 s give "2.0 MB/s (1000 bytes in 0.000s)".
    double s = std::max(secs, 0.0005);
    std::snprintf(b, sizeof b, "%.1f MB/s (%llu bytes in %.3fs)", static_cast<double>(bytes) / s / 1e6,
                  static_cast<unsigned long long>(bytes), secs);
    return b;
  }

  // adb prints the errors of file transfers on standard output, as "adb: error: …".
  int transfer_error(const std::string& msg) const {
    std::printf("%s: error: %s\n", prog().c_str(), msg.c_str());
    return 1;
  }

  // Copies local files into the phone's folder. The last path is the target on the phone and all
  // before it are sources; arguments that begin with '-' are dropped. Sources are handled one by
  // one, so an error at the second leaves the first copied.
  int push(HostState& hs, const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    for (const std::string& a : args)
      if (a.empty() || a[0] != '-') paths.push_back(a);
    if (paths.size() < 2) return fail("push requires an argument");
    ensure_server(hs);
    std::string err;
    auto t = select(hs, err);
    if (!t) return transfer_error("failed to get feature set: " + err);
    // The copy needs no host state, so other adb commands can run while it goes on.
    hs.release();
    PhoneContext p = phone(*t->device);
    refresh_phone_tree(p, p.clock.model_now_ns());
    std::string remote = paths.back();
    // A refusal matches any part of the target path as it was typed and comes before anything is
    // copied.
    for (const std::string& m : t->device->faults.refuse_push)
      if (remote.find(m) != std::string::npos)
        return transfer_error("failed to copy '" + paths[0] + "' to '" + remote +
                              "': remote couldn't create file: Permission denied");
    auto start = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    int files = 0;
    for (size_t i = 0; i + 1 < paths.size(); ++i) {
      fs::path local = paths[i];
      std::error_code ec;
      if (!fs::exists(local, ec)) return transfer_error("cannot stat '" + local.string() + "': No such file or directory");
      fs::path target = map_remote(p, remote);
      if (target.empty() || target.string().find("/sys") != std::string::npos)
        return transfer_error("failed to copy '" + local.string() + "' to '" + remote +
                              "': remote couldn't create file: Read-only file system");
      // The target is a folder if it exists as one, ends in a slash or has to take several
      // sources: a.txt pushed to /sdcard/ becomes /sdcard/a.txt, while /sdcard/b.txt is taken as
      // the new name.
      if (fs::is_directory(target) || (!remote.empty() && remote.back() == '/') || paths.size() > 2)
        target /= local.filename();
      fs::create_directories(target.parent_path(), ec);
      if (fs::is_directory(local)) {
        fs::copy(local, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        // fs::copy reports no totals, so the local folder is walked once more to count files and
        // bytes.
        for (auto& e : fs::recursive_directory_iterator(local, ec))
          if (e.is_regular_file()) bytes += e.file_size(), ++files;
      } else {
        fs::copy_file(local, target, fs::copy_options::overwrite_existing, ec);
        if (ec)
          return transfer_error("failed to copy '" + local.string() + "' to '" + remote +
                                "': remote couldn't create file: Is a directory");
        bytes += fs::file_size(local, ec);
        ++files;
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A single source is named in the summary by its own path, several by the common target.
    std::printf("%s: %d file%s pushed, 0 skipped. %s\n", paths.size() == 2 ? paths[0].c_str() : remote.c_str(), files,
                files == 1 ? "" : "s", rate_line(bytes, secs).c_str());
    return 0;
  }

  // The reverse of push(): the first path is on the phone, the second is local and defaults to the
  // current folder. Further paths are ignored.
  int pull(HostState& hs, const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    for (const std::string& a : args)
      if (a.empty() || a[0] != '-') paths.push_back(a);
    if (paths.empty()) return fail("pull requires an argument");
    ensure_server(hs);
    std::string err;
    auto t = select(hs, err);
    if (!t) return transfer_error("failed to get feature set: " + err);
    hs.release();
    PhoneContext p = phone(*t->device);
    refresh_phone_tree(p, p.clock.model_now_ns());
    std::string remote = paths[0];
    fs::path local = paths.size() > 1 ? fs::path(paths[1]) : fs::path(".");
    fs::path src = map_remote(p, remote);
    std::error_code ec;
    // A path outside the mapped folders and a path that does not exist give the same answer.
    if (src.empty() || !fs::exists(src, ec))
      return transfer_error("failed to stat remote object '" + remote + "': No such file or directory");
    // Comes after the existence check, so a missing file still fails at once, and after release(),
    // so a stuck pull does not hold up other commands.
    for (const std::string& m : t->device->faults.hang_pull)
      if (remote.find(m) != std::string::npos) hang_until_killed();
    if (fs::is_directory(local, ec)) local /= fs::path(remote).filename();
    // A bare file name has an empty parent, which stands for the current folder. Unlike push(),
    // pull() does not create missing parent folders.
    if (!fs::exists(local.parent_path().empty() ? fs::path(".") : local.parent_path(), ec))
      return transfer_error("cannot create file/directory '" + local.string() + "': No such file or directory");
    auto start = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    int files = 0;
    if (fs::is_directory(src)) {
      fs::copy(src, local, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      for (auto& e : fs::recursive_directory_iterator(src, ec))
        if (e.is_regular_file()) bytes += e.file_size(), ++files;
    } else {
      // Opening the source first separates the two sides: an unreadable phone file is reported as
      // a remote error, and a copy that fails afterwards as a local one.
      std::ifstream probe(src, std::ios::binary);
      if (!probe) return transfer_error("remote open failed: Permission denied");
      fs::copy_file(src, local, fs::copy_options::overwrite_existing, ec);
      if (ec) return transfer_error("cannot create '" + local.string() + "': " + ec.message());
      bytes = fs::file_size(src, ec);
      files = 1;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %d file%s pulled, 0 skipped. %s\n", remote.c_str(), files, files == 1 ? "" : "s",
                rate_line(bytes, secs).c_str());
    return 0;
  }

  // A phone is paired once pair() has stored its serial.
  bool paired(const HostState& hs, const Device& d) const {
    if (hs.view().contains("paired"))
      for (const json& s : hs.view().at("paired"))
        if (s == d.serial) return true;
    return d.wifi.pairing_code.empty();  // no pairing asked of this phone: known already
  }

  // The port set by `adb tcpip` takes precedence over the scenario's own.
  int tcp_port_of(const HostState& hs, const Device& d) const {
    if (hs.view().contains("tcpip") && hs.view().at("tcpip").contains(d.serial)) return hs.view().at("tcpip").at(d.serial);
    return d.wifi.tcpip_port;
  }

  // Tries the target as an mDNS service name first and as HOST[:PORT] second. Results go through
  // say(), so a refused connection also ends with status 0; only a wrong number of arguments gives
  // 1.
  int connect(HostState& hs, const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("usage: adb connect HOST[:PORT]");
    ensure_server(hs);
    std::string target = args[0];
    auto say = [](const std::string& s) {
      std::printf("%s\n", s.c_str());
      return 0;  // adb connect exits 0 even when it failed: callers must read the text
    };
    // A service name from `adb mdns services`.
    for (const Device& d : scenario.devices) {
      if (d.wifi.mdns_name.empty() || !d.wifi.wireless_debugging) continue;
      // The short and the full service name are both accepted, but the connection is always stored
      // under the full one: "phone1" becomes "phone1._adb-tls-connect._tcp".
      std::string full = d.wifi.mdns_name + "._adb-tls-connect._tcp";
      if (target != d.wifi.mdns_name && target != full) continue;
      if (!paired(hs, d)) return say("failed to connect to " + full);
      return add_connection(hs, full, d, say);
    }
    std::string host = target, port_text = "5555";
    if (auto c = target.rfind(':'); c != std::string::npos) {
      host = target.substr(0, c);
      port_text = target.substr(c + 1);
    }
    if (host.empty()) return say("no host in '" + target + "'");
    char* end = nullptr;
    long port = std::strtol(port_text.c_str(), &end, 10);
    // *end rejects trailing text, since strtol alone would read "55x" as port 55.
    if (port_text.empty() || *end || port <= 0 || port > 65535)
      return say("bad port number '" + port_text + "' in '" + target + "'");
    // The port is printed from the number, so "05555" and "5555" give one serial and the second
    // attempt is recognised as already connected.
    std::string hp = host + ":" + std::to_string(port);
    for (const Device& d : scenario.devices) {
      if (d.wifi.ip != host) continue;
      if (d.faults.gone_at_s >= 0 && model_now >= static_cast<int64_t>(d.faults.gone_at_s * 1e9)) break;
      // The TCP mode port is open without pairing. The TLS port needs both wireless debugging and
      // a paired phone.
      bool open = (tcp_port_of(hs, d) == port) || (d.wifi.wireless_debugging && d.wifi.tls_port == port && paired(hs, d));
      if (open) return add_connection(hs, hp, d, say);
    }
    if (scenario.host == "windows")
      return say("cannot connect to " + hp +
                 ": No connection could be made because the target machine actively refused it. (10061)");
    return say("failed to connect to '" + hp + "': Connection refused");
  }

  template <class Say>
  int add_connection(HostState& hs, const std::string& serial_text, const Device& d, Say say) {
    // Stores the connection that transports() will list from now on, unless the same serial is
    // there already. The record keeps the phone's own serial in "of" to find its Device again.
    json& doc = hs.doc();
    if (!doc.contains("connected")) doc["connected"] = json::array();
    for (const json& c : doc["connected"])
      if (c.value("serial", "") == serial_text) return say("already connected to " + serial_text);
    // Transport ids of connections start above the largest id in the scenario: with phones 1 and 4
    // the first connection gets 5. next_tid only grows, and disconnect() leaves it alone, so a
    // dropped connection's id is not given out again.
    int tid = doc.value("next_tid", 0);
    if (tid == 0) {
      for (const Device& x : scenario.devices) tid = std::max(tid, x.transport_id);
      tid += 1;
    }
    doc["next_tid"] = tid + 1;
    doc["connected"].push_back({{"serial", serial_text}, {"of", d.serial}, {"transport_id", tid}});
    return say("connected to " + serial_text);
  }

  // Drops one connection, or all when no argument is given. Phones attached by the scenario itself
  // are not affected.
  int disconnect(HostState& hs, const std::vector<std::string>& args) {
    ensure_server(hs);
    json& doc = hs.doc();
    if (args.empty()) {
      doc["connected"] = json::array();
      std::printf("disconnected everything\n");
      return 0;
    }
    std::string t = args[0];
    // A plain host gets the default port, to match the serial that connect() stored. Names of mDNS
    // services have no port and stay as they are.
    if (t.find(':') == std::string::npos && t.find("._adb-tls-connect") == std::string::npos) t += ":5555";
    json kept = json::array();
    bool found = false;
    if (doc.contains("connected"))
      for (const json& c : doc["connected"]) {
        if (c.value("serial", "") == t) found = true;
        else kept.push_back(c);
      }
    doc["connected"] = kept;
    if (!found) return fail("no such device '" + t + "'");
    std::printf("disconnected %s\n", t.c_str());
    return 0;
  }

  // Records the new port, which tcp_port_of() then returns to connect().
  int tcpip(HostState& hs, const std::vector<std::string>& args) {
    if (args.empty()) return fail("tcpip requires an argument");
    char* end = nullptr;
    long port = std::strtol(args[0].c_str(), &end, 10);
    if (*end || port <= 0 || port > 65535) return fail("invalid port number '" + args[0] + "'");
    ensure_server(hs);
    std::string err;
    auto t = select(hs, err);
    if (!t) return fail(err);
    // Stored under the phone's own serial and not the transport's, so it holds whichever
    // connection the command went through.
    hs.doc()["tcpip"][t->device->serial] = port;
    std::printf("restarting in TCP mode port: %ld\n", port);
    return 0;
  }

  // Answers `check` and `services`. Only phones with an address and wireless debugging are listed,
  // and the pairing line appears only while the scenario gives a pairing port.
  int mdns(HostState& hs, const std::vector<std::string>& args) {
    if (args.empty()) return fail("mdns requires an argument");
    ensure_server(hs);
    if (args[0] == "check") {
      std::printf("mdns daemon version [Openscreen discovery 0.0.0]\n");
      return 0;
    }
    if (args[0] != "services") return fail("unknown mdns command [" + args[0] + "]");
    std::string out = "List of discovered mdns services\n";
    for (const Device& d : scenario.devices) {
      if (d.wifi.ip.empty() || !d.wifi.wireless_debugging) continue;
      out += d.wifi.mdns_name + "\t_adb-tls-connect._tcp\t" + d.wifi.ip + ":" + std::to_string(d.wifi.tls_port) + "\n";
      if (d.wifi.pairing_port > 0)
        out += d.wifi.mdns_name + "\t_adb-tls-pairing._tcp\t" + d.wifi.ip + ":" + std::to_string(d.wifi.pairing_port) + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  // Finds the phone by address and pairing port, compares the code and stores the serial, which
  // opens the TLS port in connect(). The code comes from the command line or, without one, from
  // standard input.
  int pair(HostState& hs, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return fail("usage: adb pair HOST[:PORT] [PAIRING CODE]");
    std::string addr = args[0], code;
    if (args.size() == 2) {
      code = args[1];
    } else {
      std::printf("Enter pairing code: ");
      // The prompt has no line break, so it may stay in the buffer unless it is flushed.
      std::fflush(stdout);
      std::getline(std::cin, code);
    }
    ensure_server(hs);
    auto c = addr.rfind(':');
    std::string host = c == std::string::npos ? addr : addr.substr(0, c);
    // Pairing has no default port: an address without one leaves the text empty and is refused
    // below.
    std::string port_text = c == std::string::npos ? "" : addr.substr(c + 1);
    char* end = nullptr;
    long port = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end || port <= 0 || port > 65535) {
      std::printf("Failed to parse address for pairing: bad port number '%s' in '%s'\n", port_text.c_str(), addr.c_str());
      return 1;
    }
    for (const Device& d : scenario.devices) {
      if (d.wifi.ip != host || d.wifi.pairing_port != port) continue;
      if (code != d.wifi.pairing_code) {
        std::printf("Failed: Wrong password or connection was dropped.\n");
        return 1;
      }
      json& doc = hs.doc();
      if (!doc.contains("paired")) doc["paired"] = json::array();
      // Pairing twice adds the serial twice, which changes nothing, as paired() stops at the first
      // match.
      doc["paired"].push_back(d.serial);
      std::printf("Successfully paired to %s [guid=%s]\n", addr.c_str(), d.wifi.mdns_name.c_str());
      return 0;
    }
    std::printf("Failed: Unable to start pairing client.\n");
    return 1;
  }

  // Serves get-state, get-serialno and get-devpath. As select() refuses unauthorized and offline
  // phones, those states come out as errors and not as the printed state.
  int get_state(HostState& hs, const std::string& what) {
    ensure_server(hs);
    std::string err;
    auto t = select(hs, err);
    if (!t) return fail(err);
    if (what == "get-state") std::printf("%s\n", t->state.c_str());
    else if (what == "get-serialno") std::printf("%s\n", t->serial.c_str());
    else std::printf("%s\n", t->usb.empty() ? "unknown" : ("usb:" + t->usb).c_str());
    return 0;
  }

  // Polls until select() accepts a phone, 600 times with 100 ms between, so for about a minute,
  // and then gives up with status 1.
  int wait_for(HostState& hs) {
    ensure_server(hs);
    // Must come before the loop: the HostState made there opens the lock file anew, and flock
    // would wait forever for the lock this same process still holds.
    hs.release();
    for (int i = 0; i < 600; ++i) {
      // State and clock are read anew on each turn, since another command may have connected a
      // phone and an authorization may have come due.
      HostState now(state);
      model_now = load_clock(state, 0).model_now_ns();
      std::string err;
      if (select(now, err)) return 0;
      // Unlocked before the sleep, so that an `adb connect` running meanwhile can store the phone
      // this loop waits for.
      now.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }

  // Reads the global options up to the first word that is not one, then passes the rest to the
  // command's handler.
  int run(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    size_t i = 0;
    while (i < a.size() && !a[i].empty() && a[i][0] == '-') {
      std::string o = a[i];
      // -H, -P and -L are accepted and their values skipped, so that the value is not taken for
      // the command.
      if (o == "-s" || o == "-t" || o == "-H" || o == "-P" || o == "-L") {
        if (i + 1 >= a.size()) return fail(o + " requires an argument");
        if (o == "-s") serial = a[i + 1];
        if (o == "-t") want_tid = std::atoi(a[i + 1].c_str());
        i += 2;
      } else if (o.rfind("-s", 0) == 0 && o.size() > 2) {
        serial = o.substr(2);
        ++i;
      } else if (o == "-d") {
        want_usb = true;
        ++i;
      } else if (o == "-e") {
        want_tcp = true;
        ++i;
      } else if (o == "-a") {
        ++i;
      } else {
        // An unknown option ends the loop and is taken as the command, which is how --version gets
        // to the check below.
        break;
      }
    }
    if (i >= a.size()) return fail("no command given") ;
    std::string cmd = a[i];
    std::vector<std::string> rest(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
    // Answered before the HostState exists, so it neither waits for the lock nor starts the
    // server.
    if (cmd == "version" || cmd == "--version") {
      std::printf("Android Debug Bridge version 1.0.41\nVersion 35.0.2-phone_sim\nInstalled as %s\nRunning on %s\n",
                  self.c_str(), scenario.host == "windows" ? "Windows 10.0.19045" : "Linux 6.1.0-28-amd64 (x86_64)");
      return 0;
    }
    // Holds the lock from here until the handler releases it or run() returns.
    HostState hs(state);
    model_now = load_clock(state, 0).model_now_ns();
    if (cmd == "start-server") {
      ensure_server(hs);
      return 0;
    }
    if (cmd == "kill-server") {
      // Only the flag changes. Connections, pairings and TCP ports stay recorded, and the next
      // command prints the daemon notice again.
      hs.doc()["server"] = false;
      return 0;
    }
    if (cmd == "devices") return devices(hs, !rest.empty() && rest[0] == "-l");
    if (cmd == "shell" || cmd == "exec-out") return shell(hs, rest);
    if (cmd == "push") return push(hs, rest);
    if (cmd == "pull") return pull(hs, rest);
    if (cmd == "connect") return connect(hs, rest);
    if (cmd == "disconnect") return disconnect(hs, rest);
    if (cmd == "tcpip") return tcpip(hs, rest);
    if (cmd == "usb") {
      ensure_server(hs);
      std::string err;
      auto t = select(hs, err);
      if (!t) return fail(err);
      hs.doc()["tcpip"].erase(t->device->serial);
      std::printf("restarting in USB mode\n");
      return 0;
    }
    if (cmd == "mdns") return mdns(hs, rest);
    if (cmd == "pair") return pair(hs, rest);
    if (cmd == "get-state" || cmd == "get-serialno" || cmd == "get-devpath") return get_state(hs, cmd);
    // A prefix match, so wait-for-device and the longer forms all behave alike.
    if (cmd.rfind("wait-for", 0) == 0) return wait_for(hs);
    if (cmd == "root") {
      ensure_server(hs);
      std::string err;
      if (!select(hs, err)) return fail(err);
      std::printf("adbd cannot run as root in production builds\n");
      return 1;
    }
    return fail("unknown command " + cmd);
  }
};

}  // namespace

// Loads the scenario named by PHONE_SIM_SCENARIO, runs one command and logs it. Without a usable
// scenario it ends with status 1 before anything is logged.
int adb_main(int argc, char** argv) {
  trace("start");
  Adb adb;
  std::error_code ec;
  // Resolves links, so the tools folder is found beside the real executable even when it is
  // started through a link.
  adb.self = fs::canonical("/proc/self/exe", ec);
  adb.tools_dir = adb.self.parent_path() / "system" / "bin";
  const char* sc = std::getenv("PHONE_SIM_SCENARIO");
  if (!sc || !*sc) {
    std::fprintf(stderr,
                 "adb (simulated phone): PHONE_SIM_SCENARIO is not set; name a scenario file, e.g. "
                 "tools/phone_sim/scenarios/pixel8_a15_120hz.json\n");
    return 1;
  }
  try {
    adb.scenario = load_scenario(sc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "adb (simulated phone): %s\n", e.what());
    return 1;
  }
  adb.state = state_dir_for(adb.scenario.path);
  trace("scenario");
  // Has to be ready before run(), because select() writes the log line from within it.
  for (int i = 1; i < argc; ++i) adb.command += (i > 1 ? " " : "") + std::string(argv[i]);
  int code = 1;
  try {
    code = adb.run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "adb (simulated phone): %s\n", e.what());
  }
  // Does nothing if select() has logged the command with its phone. Otherwise the command went to
  // no phone and gets "-".
  adb.log_command("-");
  return code;
}

}  // namespace corvane::phone_sim
