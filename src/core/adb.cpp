/*
 * Runs the adb tool as a child process and turns its text into typed answers. The device list, the
 * properties and the refresh rates are all fetched through Adb::run, which adds the target serial,
 * maps the process status to a CommandResult and notes in missing_ and gone_ what the outcome says
 * about the tool and the phone. The parsers ahead of the class hold no state and report unreadable
 * text as an absent value. The serial, the gone reason and the refresh caches each have their own
 * mutex, and none of these is held while a command runs.
 */
#include "core/adb.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/environment.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane {
namespace {

// The connection states that adb prints after a serial.
constexpr std::array<std::string_view, 14> kStates = {
    "device",      "offline",    "unauthorized", "recovery", "sideload", "bootloader", "authorizing",
    "connecting",  "host",       "rescue",       "unknown",  "detached", "fastbootd",  "disconnected"};

bool is_state_word(std::string_view word) {
  for (const auto s : kStates)
    if (word == s) return true;
  return false;
}

struct Piece {
  std::string_view text;
  size_t begin;  // offset in the line
};

std::vector<Piece> pieces_of(std::string_view line) {
  std::vector<Piece> out;
  // The pointer difference is a valid offset because split_ws returns views into `line` itself.
  for (const auto p : split_ws(line)) out.push_back({p, static_cast<size_t>(p.data() - line.data())});
  return out;
}

// The span of the text between pieces a and b (inclusive), blanks inside kept.
std::string_view span(std::string_view line, const std::vector<Piece>& ps, size_t a, size_t b) {
  const size_t end = ps[b].begin + ps[b].text.size();
  return line.substr(ps[a].begin, end - ps[a].begin);
}

// Also true when k is the last piece, so a line that ends with its state word is accepted.
bool all_properties_after(const std::vector<Piece>& ps, size_t k) {
  for (size_t i = k + 1; i < ps.size(); ++i)
    if (!contains(ps[i].text, ":")) return false;
  return true;
}

// Finds where the state begins and ends in a listed line. The serial is what precedes it.
// A state word followed only by properties is preferred, so that a serial holding a
// state word ("my device (2)._adb-tls-connect._tcp") stays whole.
std::pair<size_t, size_t> state_span(const std::vector<Piece>& ps) {
  // "no permissions (...); see [url]": several words, up to the closing bracket when present.
  for (size_t k = 1; k + 1 < ps.size(); ++k) {
    if (ps[k].text == "no" && ps[k + 1].text.starts_with("permissions")) {
      // Without a closing bracket the state ends at "permissions", and the pieces after it are
      // read as properties.
      size_t last = k + 1;
      for (size_t i = k + 1; i < ps.size(); ++i) {
        if (ps[i].text.ends_with("]")) { last = i; break; }
      }
      return {k, last};
    }
  }
  std::optional<size_t> first_word;
  for (size_t k = 1; k < ps.size(); ++k) {
    if (!is_state_word(ps[k].text)) continue;
    // In "my device (2)._adb-tls-connect._tcp device model:x" the "device" at index 1 is refused,
    // since "(2)._adb-tls-connect._tcp" has no colon; the one at index 3 is taken.
    if (all_properties_after(ps, k)) return {k, k};
    if (!first_word) first_word = k;
  }
  if (first_word) return {*first_word, *first_word};
  return {1, 1};  // a state adb may add later: the second field, as adb lays the line out
}

// Value of the first occurrence of `key` directly followed by at least one digit or point.
std::optional<std::string_view> pattern_value(std::string_view text, std::string_view key) {
  size_t from = 0;
  while (true) {
    const auto pos = text.find(key, from);
    if (pos == std::string_view::npos) return std::nullopt;
    const size_t start = pos + key.size();
    size_t end = start;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (end > start) return text.substr(start, end - start);
    // The key occurred without a number after it, so the search goes on behind this occurrence.
    from = pos + 1;
  }
}

// Keeps infinities and NaN from the callers: parse_fps_value has no range test of its own, and
// parse_clocked_refresh passes its seconds to llround.
std::optional<double> finite_number(std::string_view text) {
  const auto v = parse_double(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool in_range(double v) { return v >= 30 && v <= 300; }

}  // namespace

Record DeviceEntry::record() const {
  Record r = Record::object();
  r["serial"] = serial;
  r["state"] = state;
  r["model"] = model;
  r["device"] = device;
  r["transport"] = transport;
  return r;
}

std::vector<DeviceEntry> parse_devices(std::string_view text) {
  std::vector<DeviceEntry> out;
  const auto all = lines(text);
  for (size_t n = 1; n < all.size(); ++n) {  // the first line is the tool's heading
    const auto line = trim(all[n]);
    if (line.empty() || line.front() == '*') continue;
    // A heading repeated after the server's notices is no phone.
    if (line.starts_with("List of devices")) continue;
    const auto ps = pieces_of(line);
    if (ps.size() < 2) continue;
    const auto [s0, s1] = state_span(ps);
    DeviceEntry e;
    // state_span never returns a start below 1, so s0 - 1 cannot wrap and the serial has at least
    // one piece.
    e.serial = std::string(span(line, ps, 0, s0 - 1));
    e.state = std::string(span(line, ps, s0, s1));
    std::string model, device, transport;
    for (size_t i = s1 + 1; i < ps.size(); ++i) {
      const auto piece = ps[i].text;
      // Only the first colon separates, so a value may itself hold colons.
      const auto colon = piece.find(':');
      if (colon == std::string_view::npos) continue;
      const auto key = piece.substr(0, colon);
      const auto value = std::string(piece.substr(colon + 1));
      if (key == "model") e.model = value;
      else if (key == "device") e.device = value;
      else if (key == "transport_id") e.transport = value;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<double> parse_active_refresh(std::string_view text) {
  // The order of the keys decides, not their place in the text: "fps=60.0 vsyncRate=120.0" gives
  // 120. The search is case-sensitive, so "refreshRate=" does not match inside "peakRefreshRate=".
  for (const auto key : {"vsyncRate=", "peakRefreshRate=", "fps=", "refreshRate="}) {
    const auto value = pattern_value(text, key);
    if (!value) continue;
    // The first pattern that occurs decides alone.
    const auto v = finite_number(*value);
    if (v && in_range(*v)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ClockedRefresh> parse_clocked_refresh(std::string_view text) {
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const auto uptime = split_ws(text.substr(0, line_end));
  if (uptime.empty()) return std::nullopt;
  const auto seconds = finite_number(uptime.front());
  const auto hz = parse_active_refresh(text.substr(line_end + 1));
  if (!seconds || *seconds < 0 || !hz) return std::nullopt;
  // The uptime is in seconds with a fraction: 12345.67 becomes 12345670000000 ns.
  return ClockedRefresh{std::llround(*seconds * 1e9), *hz};
}

std::optional<double> parse_peak_pieces(std::string_view text) {
  // Works on a copy in which the separators become blanks: "peakRefreshRate=120.0," splits into
  // the name, which is no number, and 120.0.
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == ',' || c == '=') c = ' ';
  for (const auto piece : split_ws(spaced)) {
    const auto v = finite_number(piece);
    if (v && in_range(*v)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> phone_gone_reason(std::string_view failure_text) {
  std::string_view line = trim(failure_text.substr(0, failure_text.find('\n')));
  bool from_adb = false;
  for (const std::string_view prefix : {"adb: ", "adb.exe: ", "error: "}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      from_adb = true;
      break;
    }
  }
  // Without one of adb's own prefixes the text may come from a command on the phone, whose words
  // say nothing about the connection.
  if (!from_adb) return std::nullopt;
  if ((line.starts_with("device '") && line.ends_with("' not found")) || line.starts_with("no devices") ||
      line.starts_with("no device with transport id"))
    return "手机已不在 adb 设备列表中";
  if (line == "device offline") return "手机已离线";
  if (line.starts_with("device unauthorized")) return "手机未授权调试";
  return std::nullopt;
}

std::optional<double> parse_fps_value(std::string_view text) {
  const auto pos = text.find("fps=");
  if (pos == std::string_view::npos) return std::nullopt;
  const auto rest = split_ws(text.substr(pos + 4));
  if (rest.empty()) return std::nullopt;
  // The number can be followed by the punctuation of the dump: "120.0}," must lose both marks, or
  // it would not read as a number.
  auto piece = rest.front();
  while (!piece.empty() && (piece.back() == ',' || piece.back() == '}')) piece.remove_suffix(1);
  return finite_number(piece);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A single-quoted shell text cannot contain a quote, so it is closed, an escaped quote is
    // added and it is opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

fs::path adb_path() {
  const std::string file = std::string("adb") + EXE_SUFFIX;
  // With an error code the file tests do not throw; a place that cannot be examined counts as
  // having no tool, and the search goes on.
  std::error_code ec;
  if (const auto bundled = base_dir() / "assets" / "adb" / file; fs::exists(bundled, ec)) return bundled;
  if (auto found = find_on_search_path("adb")) return *found;
  std::vector<fs::path> sdks;
  for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
    if (const auto dir = env_text(var); !dir.empty()) sdks.push_back(text_path(dir));
  // Android Studio's default SDK folder on Windows, Linux and macOS.
  if (const auto local = env_text("LOCALAPPDATA"); !local.empty()) sdks.push_back(text_path(local) / "Android" / "Sdk");
  sdks.push_back(home_dir() / "Android" / "Sdk");
  sdks.push_back(home_dir() / "Library" / "Android" / "sdk");
  for (const auto& sdk : sdks)
    if (const auto tool = sdk / "platform-tools" / file; fs::is_regular_file(tool, ec)) return tool;
  return fs::path("adb");
}

Adb::Adb(std::string tool)
    : adb_(tool.empty() ? path_text(adb_path()) : std::move(tool)) {
  start_server();
}

Adb::Adb(std::string tool, NoServerStart) : adb_(std::move(tool)) {}

std::unique_ptr<Adb> Adb::bound_to(std::string serial, const Event* cancel) const {
  // make_unique cannot reach the private constructor, and the mutexes and the atomic rule out
  // copying an Adb.
  std::unique_ptr<Adb> bridge(new Adb(adb_, NoServerStart{}));
  // Needs no lock: no other thread can know the new bridge yet.
  bridge->serial_ = std::move(serial);
  bridge->cancel_ = cancel;
  bridge->missing_ = missing_.load();
  return bridge;
}

// Failure does not stop construction: exceptions are swallowed, and a tool that does not exist is
// noted in missing_.
void Adb::start_server() const {
  // Started up front with every stream on the null device: a server that a later command
  // started implicitly would inherit that command's output pipes and hold them open.
  try {
    ProcessOptions options;
    options.timeout_s = 30;
    options.capture = false;
    missing_ = run_process({adb_, "start-server"}, options).status == ProcessResult::Status::not_found;
  } catch (...) {
  }
}

std::string Adb::serial() const {
  std::lock_guard lock(serial_mutex_);
  return serial_;
}

void Adb::set_serial(std::string serial) {
  std::lock_guard lock(serial_mutex_);
  serial_ = std::move(serial);
}

CommandResult Adb::run(const std::vector<std::string>& args, double timeout_s, size_t limit) const {
  std::vector<std::string> argv{adb_};
  // serial() returns a copy taken under its lock, so set_serial on another thread affects later
  // commands, not this one. The -s option must stand before the command, where adb expects its
  // global options.
  if (auto target = serial(); !target.empty()) {
    argv.push_back("-s");
    argv.push_back(std::move(target));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout_s = timeout_s;
  options.max_output = limit;
  options.cancel = cancel_;
  const auto r = run_process(argv, options);
  // Written after every command, so the flag clears itself once the tool can be started.
  missing_ = r.status == ProcessResult::Status::not_found;
  // The cases that return here leave gone_ as it was, because a command that did not finish tells
  // nothing new about the phone.
  switch (r.status) {
    case ProcessResult::Status::not_found: return {r.status, -1, "adb not found: " + adb_};
    case ProcessResult::Status::timed_out: return {r.status, -1, "timeout"};
    case ProcessResult::Status::cancelled: return {r.status, -1, CANCELLED};
    case ProcessResult::Status::too_large:
      log(fmt::format("adb reply over {} bytes, command ended: {}", limit, fmt::join(args, " ")));
      return {r.status, -1, TOO_LARGE};
    case ProcessResult::Status::exited: break;
  }
  if (r.exit_code == 0) {
    // Any exit code 0 clears the reason, that of the device listing included.
    note_gone(std::nullopt);
    return {r.status, 0, clean_text(r.out)};
  }
  // adb prints some failures (a wrong pairing code, a refused connection) on standard output
  // only; a failure must still say why.
  std::string reason = clean_text(trim(r.err).empty() ? r.out : r.err);
  // A failure that phone_gone_reason does not recognise also clears gone_, as the reason is then
  // absent.
  note_gone(phone_gone_reason(reason));
  return {r.status, r.exit_code, std::move(reason)};
}

void Adb::note_gone(std::optional<std::string> reason) const {
  std::lock_guard lock(gone_mutex_);
  gone_ = std::move(reason);
}

std::optional<std::string> Adb::gone() const {
  std::lock_guard lock(gone_mutex_);
  return gone_;
}

CommandResult Adb::shell(const std::string& command_line, double timeout_s, size_t limit) const {
  // The whole line is one argument, so pipes and redirections in it are run by the phone's shell;
  // inserted text needs shell_quote.
  return run({"shell", command_line}, timeout_s, limit);
}

std::string Adb::out(const std::string& command_line, double timeout_s, size_t limit) const {
  const auto reply = shell(command_line, timeout_s, limit);
  // Callers cannot tell a failed command from one that printed nothing; those that need the
  // difference use shell.
  return reply.ok() ? std::string(trim(reply.text)) : std::string();
}

std::vector<DeviceEntry> Adb::devices() const {
  const auto reply = run({"devices", "-l"});
  // A failed listing looks the same as no phone attached; missing() tells whether the tool was the
  // cause.
  if (!reply.ok()) return {};
  return parse_devices(reply.text);
}

std::string Adb::model() const { return out("getprop ro.product.model"); }

std::string Adb::android_version() const { return out("getprop ro.build.version.release"); }

int Adb::sdk() const {
  const auto v = parse_int(out("getprop ro.build.version.sdk"));
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

std::optional<double> Adb::cached(const Cached& cache, double max_age) const {
  std::lock_guard lock(cache_mutex_);
  // A stored 0 counts as nothing stored, so it is never returned from the cache.
  if (cache.value != 0 && wall_seconds() - cache.ts < max_age) return cache.value;
  return std::nullopt;
}

void Adb::store(Cached& cache, double value) {
  const double now = wall_seconds();
  std::lock_guard lock(cache_mutex_);
  cache.value = value;
  cache.ts = now;
}

double Adb::active_refresh() {
  if (const auto hit = cached(act_, 3)) return *hit;
  for (const char* command : {"dumpsys display 2>/dev/null | grep -m1 mActiveSfDisplayMode",
                              "dumpsys SurfaceFlinger 2>/dev/null | grep -m1 activeMode"}) {
    const auto text = out(command);
    // Empty text covers both a failed command and a grep without a match, since grep then exits
    // with 1.
    if (text.empty()) continue;
    if (const auto v = parse_active_refresh(text)) {
      store(act_, *v);
      return *v;
    }
  }
  // The fallback is kept under the short age of act_, so the real mode line is tried again after 3
  // s even while peak_ stays valid for 60 s.
  const double peak = peak_refresh();
  store(act_, peak);
  return peak;
}

// The second dump runs only when the first grep matches nothing, because a pipeline's exit status
// is that of its last command. If neither matches, the line fails, out() gives empty text and the
// result is absent. The uptime is printed first, so the time stamp lies slightly before the
// reading of the rate.
std::optional<ClockedRefresh> Adb::clocked_refresh() const {
  // The SurfaceFlinger dump, far larger, only when the display service has no mode line.
  return parse_clocked_refresh(
      out("cat /proc/uptime; dumpsys display 2>/dev/null | grep -m1 mActiveSfDisplayMode || "
          "dumpsys SurfaceFlinger 2>/dev/null | grep -m1 activeMode"));
}

double Adb::peak_refresh() {
  if (const auto hit = cached(peak_, 60)) return *hit;
  for (const char* command :
       {"settings get system peak_refresh_rate", "dumpsys display | grep -m1 peakRefreshRate"}) {
    // A setting that was never written prints "null", which holds no number, and the next command
    // is tried.
    if (const auto v = parse_peak_pieces(out(command))) {
      store(peak_, *v);
      return *v;
    }
  }
  if (const auto v = parse_fps_value(out("dumpsys SurfaceFlinger | grep -m1 mActiveSfDisplayMode"))) {
    store(peak_, *v);
    return *v;
  }
  // The default is cached like a real reading, so a phone that gives no rate is not asked all
  // three commands again for 60 s.
  store(peak_, 60.0);
  return 60.0;
}

}  // namespace corvane
