/*
 * Drives a Perfetto capture on an Android phone through adb and turns the resulting trace into
 * frame timestamps on the host. start_capture records a phone path under its tag, and trace_size,
 * signal_stop and pull_trace look that path up, so they must use the same object and tag as the
 * start. The mutex covers just this map, not the adb commands. A pulled file then goes to parse,
 * which runs up to four queries through a separate trace processor process, and keep_trace can
 * compress it into the kept folder. Since keeping deletes the pulled file, parsing has to be
 * finished first.
 */
#include "core/perfetto.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane {

namespace {

// Applies to each pull attempt, so a pull_trace call that retries can take twice this long.
constexpr double PULL_TIMEOUT_S = 300;
constexpr double QUERY_TIMEOUT_S = 600;
// A segment's rows (about 40 bytes a frame) stay far below this; a larger answer is no trace
// processor's.
constexpr size_t QUERY_OUTPUT_LIMIT = 256u << 20;
constexpr long long STALE_TRACE_S = 172800;  // 48 hours
constexpr size_t KEEP_CHUNK = 4194304;       // 4 MiB
constexpr size_t KEEP_COUNT = 3;
// Pause between size readings of the stable-size wait, and between progress reports of a pull.
constexpr double POLL_S = 0.5;

// A missing or unreadable file counts as 0, which lets the progress loop poll without handling
// errors.
long long file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

// Signs and empty text are refused, so a shell job marker such as "[1]" is not taken for a pid.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string build_cfg(long long buffer_kb, long long max_bytes, long long duration_ms, bool ft_only,
                      long long ftrace_buf) {
  std::string s;
  s += "buffers: {\n";
  s += fmt::format("    size_kb: {}\n", buffer_kb);
  s += "    fill_policy: RING_BUFFER\n";
  s += "}\n";
  s += "data_sources: {\n";
  s += "    config { name: \"android.surfaceflinger.frametimeline\" }\n";
  s += "}\n";
  if (ft_only) {
    s += "\n";
  } else {
    s += "data_sources: {\n";
    s += "    config {\n";
    s += "        name: \"linux.ftrace\"\n";
    s += "        ftrace_config {\n";
    s += "            atrace_categories: \"gfx\"\n";
    s += "            disable_generic_events: true\n";
    s += fmt::format("            buffer_size_kb: {}\n", ftrace_buf);
    s += "            drain_period_ms: 100\n";
    s += "        }\n";
    s += "    }\n";
    s += "}\n";
  }
  // The trace is moved to the file every 200 ms while recording, so the ring buffer has to hold
  // just the data between two writes, not the whole capture.
  s += "write_into_file: true\n";
  s += "file_write_period_ms: 200\n";
  s += fmt::format("max_file_size_bytes: {}\n", max_bytes);
  s += fmt::format("duration_ms: {}\n", duration_ms);
  s += "flush_period_ms: 500\n";
  return s;
}

std::optional<fs::path> trace_processor_path() {
  const auto dir = base_dir() / "assets";
  std::error_code ec;
  for (const char* name : {"trace_processor_shell.exe", "trace_processor_shell"})
    if (fs::exists(dir / name, ec)) return dir / name;
  return std::nullopt;
}

// ---- capture on the phone ------------------------------------------------------------

std::string Perfetto::device_path(const std::string& tag) const {
  // The returned string is copied while the lock is held, so a start_capture on another thread
  // cannot change it midway.
  std::lock_guard lock(paths_mutex_);
  const auto it = paths_.find(tag);
  return it != paths_.end() ? it->second : DEFAULT_TRACE_PATH;
}

std::optional<long long> Perfetto::start_capture(double max_s, long long buffer_kb, long long max_bytes,
                                                 const std::string& tag, bool ft_only) {
  // An empty tag gives the same path as DEFAULT_TRACE_PATH; tag "a" gives corvane_a.pftrace. The
  // path is recorded before anything can fail, so it stays in the map even when the start returns
  // nothing.
  const std::string path =
      "/data/misc/perfetto-traces/corvane" + (tag.empty() ? std::string() : "_" + tag) + ".pftrace";
  {
    std::lock_guard lock(paths_mutex_);
    paths_[tag] = path;
  }
  // The range is enforced before the cast because converting NaN or a huge double to an integer is
  // undefined. For example 12.9 becomes 12000 ms, 3 becomes 10000 ms and 1e9 becomes 86400000 ms.
  double seconds = std::trunc(max_s);
  if (!(seconds >= 10)) seconds = 10;  // NaN too
  if (seconds > 86400) seconds = 86400;
  const auto duration_ms = static_cast<long long>(seconds) * 1000;
  const std::string cfg = build_cfg(buffer_kb, max_bytes, duration_ms, ft_only);

  // The host copy lives only until it is pushed, under a name of its own.
  const fs::path host_cfg = create_temp_file("corvane_", ".cfg", cfg);
  // The folders must exist before the push and before perfetto opens its output file. The result
  // is ignored here; a failed push ends the start below.
  adb_.shell("mkdir -p /data/misc/perfetto-configs /data/misc/perfetto-traces");
  const bool pushed = adb_.run({"push", host_cfg.string(), DEVICE_CFG_PATH}, 20).ok();
  std::error_code ec;
  fs::remove(host_cfg, ec);
  if (!pushed) return std::nullopt;
  // An earlier trace at this path would otherwise be measured and pulled as if it belonged to the
  // new capture.
  adb_.shell("rm -f " + path);
  // The text decides, whatever the exit status: a pid printed by the shell, or nothing.
  const std::string text =
      adb_.shell("nohup perfetto --txt -c " + DEVICE_CFG_PATH + " -o " + path + " >/dev/null 2>&1 & echo $!", 20).text;
  const auto tokens = split_ws(trim(text));
  // Searched from the end because the shell may print other words before the pid: "[1] 4321" gives
  // 4321. A number too large for long long fails the conversion and the search moves on to the
  // word before it.
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (!is_digits(*it)) continue;
    long long pid = 0;
    const auto r = std::from_chars(it->data(), it->data() + it->size(), pid);
    if (r.ec == std::errc() && r.ptr == it->data() + it->size()) return pid;
  }
  return std::nullopt;
}

// A missing file, a failed command and an unparsable reply all come back as 0, so callers treat 0
// as "no size known".
long long Perfetto::read_size(const std::string& path) const {
  const auto v = parse_int(adb_.out("stat -c %s " + path + " 2>/dev/null"));
  return v && *v > 0 ? *v : 0;
}

long long Perfetto::trace_size(const std::string& tag) const { return read_size(device_path(tag)); }

// Polls until three successive readings agree on a positive size, or until the readings run out or
// adb is cancelled; in those cases the latest reading is returned though it may still be changing.
// Readings of 0, 500, 800, 800, 800 return 800 on the fifth, after four pauses. With no readings
// allowed the result is 0.
long long Perfetto::stable_size(const std::string& path, long long readings) const {
  long long previous = -1, last = 0;
  int stable = 0;
  for (long long i = 0; i < readings && !adb_.cancelled(); ++i) {
    last = read_size(path);
    // Without the positive check, a file that does not exist yet would look settled at 0.
    if (last > 0 && last == previous) {
      if (++stable >= 2) return last;
    } else {
      stable = 0;
    }
    previous = last;
    if (i + 1 < readings) sleep_seconds(POLL_S);
  }
  return last;
}

long long Perfetto::signal_stop(long long pid, const std::string& tag, double max_wait) {
  adb_.shell("kill -INT " + std::to_string(pid), 15);
  // One reading per half second: 15 gives 30 readings. NaN and negative waits give none, and the
  // cap keeps the cast in range for an infinite wait. The time adb itself takes comes on top of
  // max_wait.
  const double n = std::trunc(max_wait / 0.5);
  const long long readings = n > 0 ? static_cast<long long>(std::min(n, 1e6)) : 0;
  const long long size = stable_size(device_path(tag), readings);
  return size > 0 ? size : 0;
}

std::pair<std::optional<fs::path>, std::string> Perfetto::pull_trace(
    const std::string& tag, const std::function<void(double)>& on_progress) {
  const std::string path = device_path(tag);
  stable_size(path, 20);
  // Read afresh after the wait and used as the expected size for progress and for the completeness
  // check. When it is 0, both are skipped and a successful pull is accepted at whatever size it
  // has.
  const long long want = read_size(path);
  // Created before the pull, owner-only, so that the tool writes into our own file.
  const fs::path local =
      create_temp_file(fmt::format("corvane_{}_", static_cast<long long>(std::floor(wall_seconds()))), ".pftrace");

  // The worker's result is read only after it is joined.
  std::optional<CommandResult> result;
  Event done;
  // The pull runs on its own thread so that the caller's thread can report progress. An exception
  // leaving a thread would end the process, so it is swallowed and result stays empty; done is set
  // either way, or the loop below would never finish.
  std::thread worker([&] {
    try {
      result = adb_.run({"pull", path, local.string()}, PULL_TIMEOUT_S);
    } catch (...) {
    }
    done.set();
  });
  while (!done.is_set()) {
    if (on_progress && want > 0) {
      const double got = static_cast<double>(file_size_or_zero(local));
      // An exception from the callback must not leave this function here: destroying a thread that
      // is not yet joined terminates the process. The ratio is capped because the phone's file may
      // have grown after it was measured.
      try {
        on_progress(std::min(1.0, got / static_cast<double>(want)));
      } catch (...) {
      }
    }
    wait_on(done, POLL_S);
  }
  worker.join();
  // A pull that threw is turned into a failed result, so the check below handles it like any other
  // failure.
  const CommandResult pulled = result ? *result : CommandResult{ProcessResult::Status::exited, -1, "pull interrupted"};

  std::error_code ec;
  if (!pulled.ok() || !fs::exists(local, ec)) {
    fs::remove(local, ec);
    return {std::nullopt, "pull failed: " + pulled.text};
  }
  const long long got = file_size_or_zero(local);
  // One percent of the expected size, but at least 1024 bytes, in either direction: 50000 bytes
  // allow 1024, 10000000 bytes allow 100000.
  const double tolerance = std::max(1024.0, static_cast<double>(want) * 0.01);
  auto off = [&](long long n) { return std::fabs(static_cast<double>(n - want)) > tolerance; };
  if (want > 0 && off(got)) {
    // The single retry runs on the calling thread without progress reports, and is compared with
    // the size measured before the first pull.
    const auto again = adb_.run({"pull", path, local.string()}, PULL_TIMEOUT_S);
    if (!again.ok() || !fs::exists(local, ec)) return {std::nullopt, "pull retry failed: " + again.text};
    const long long got2 = file_size_or_zero(local);
    if (off(got2)) return {std::nullopt, fmt::format("trace 不完整（{}/{} 字节），请重试", got2, want)};
    return {local, fmt::format("pull retry ok {}/{}", got2, want)};
  }
  return {local, fmt::format("pull ok {}/{}", got, want)};
}

// ---- host copies of traces -------------------------------------------------------------

void cleanup_temp_traces() {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(temp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix and the suffix have 8 characters each, so the minimum of 16 keeps them from
    // overlapping and keeps substr in range.
    if (name.size() < 16 || name.rfind("corvane_", 0) != 0 || name.substr(name.size() - 8) != ".pftrace") continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    const auto mtime = fs::last_write_time(it->path(), fe);
    if (fe) continue;
    if (now - mtime > std::chrono::seconds(STALE_TRACE_S)) fs::remove(it->path(), fe);
  }
}

fs::path kept_traces_dir() { return home_dir() / ".corvane" / "traces"; }

// The order protects the data: the copy is committed first, then the pulled file is deleted, then
// old copies are pruned. A throw before the commit leaves the pulled file in place. The inner
// block closes the input before the deletion, which Windows needs.
void keep_trace_now(const fs::path& trace, const fs::path& dest) {
  {
    std::ifstream in(trace, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + trace.string());
    // Written beside the kept ones under a name that does not end in ".gz" and renamed in
    // place when complete, so no broken copy is ever among them.
    AtomicFile out(dest);
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    if (deflateInit2(&z, 3, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("zlib init failed");
    // Takes over only after a successful init, and frees the compressor on each way out,
    // exceptions included.
    const std::unique_ptr<z_stream, int (*)(z_streamp)> ending(&z, deflateEnd);
    std::vector<char> chunk(KEEP_CHUNK);
    std::vector<unsigned char> packed(KEEP_CHUNK / 2);
    // A short read marks the last chunk: 10 MiB arrives as 4, 4 and 2. A file of exactly 8 MiB
    // needs a third, empty read, which then finishes the stream with no input; an empty file
    // likewise gives a valid empty gzip.
    for (bool last = false; !last;) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<uInt>(in.gcount());
      if (in.bad()) throw std::runtime_error("read error on " + trace.string());
      last = in.eof() || n == 0;
      z.next_in = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_in = n;
      // A full output buffer means deflate may hold more, so it is called again until it leaves
      // room. Only Z_STREAM_ERROR is fatal; Z_BUF_ERROR merely says that no progress was possible.
      do {
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        if (deflate(&z, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR)
          throw std::runtime_error("compression error on " + trace.string());
        out.write(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    out.commit();
  }
  std::error_code ec;
  fs::remove(trace, ec);

  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  for (fs::directory_iterator it(dest.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.filename().string().size() < 3 || p.extension() != ".gz") continue;
    std::error_code fe;
    const auto t = fs::last_write_time(p, fe);
    if (!fe) kept.emplace_back(t, p);
  }
  // Newest first, so everything from index 3 on is surplus. The copy just written counts too: with
  // five present, the two oldest go.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = KEEP_COUNT; i < kept.size(); ++i) fs::remove(kept[i].second, ec);

  log(fmt::format("trace kept: {} {:.1f}MB", dest.string(), static_cast<double>(file_size_or_zero(dest)) / 1000000.0));
}

void keep_trace(const fs::path& trace) {
  try {
    const fs::path dir = kept_traces_dir();
    fs::create_directories(dir);
    const fs::path dest = dir / (trace.filename().string() + ".gz");
    // The thread outlives this call, so it takes both paths by value. It needs its own catch
    // because the outer one covers only the setup on the calling thread.
    std::thread([trace, dest] {
      try {
        keep_trace_now(trace, dest);
      } catch (const std::exception& e) {
        log(std::string("trace keep failed: ") + e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    log(std::string("trace keep setup failed: ") + e.what());
  }
}

// ---- frame extraction ------------------------------------------------------------------

std::vector<std::string> quoted_rows(std::string_view output) {
  std::vector<std::string> rows;
  for (auto line : lines(output)) {
    line = trim(line);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    const auto inner = line.substr(1, line.size() - 2);
    // A header line such as "l" has no comma and is dropped here. Every query therefore has to put
    // a comma into its rows.
    if (inner.find(',') != std::string_view::npos) rows.emplace_back(inner);
  }
  return rows;
}

// Each row is one text column in the order ts, dur, jank type, layer. In SQL, joining a null makes
// the whole text null, so the two nullable names are replaced by empty text to keep the row.
std::string frames_query(const std::string& pkg) {
  std::string q =
      "select ts || ',' || dur || ',' || coalesce(jank_type,'') || ',' || coalesce(layer_name,'') as l "
      "from actual_frame_timeline_slice ";
  if (!pkg.empty()) q += "where layer_name like '%" + pkg + "%' ";
  return q + "order by ts";
}

// Commas inside the slice name become semicolons, so a row splits into exactly ts, dur and name.
std::string release_query(const std::string& pkg) {
  std::string q =
      "select s.ts || ',' || s.dur || ',' || replace(s.name, ',', ';') as l from slice s "
      "where s.name like 'releaseBufferCallback - %' ";
  if (!pkg.empty()) q += "and s.name like '%" + pkg + "%' ";
  return q + "order by s.ts";
}

// The constant ",0" is there only to get the rows past quoted_rows; parse cuts it off again.
std::string release_names_query() {
  return "select s.name || ',0' as l from slice s where s.name like 'releaseBufferCallback - %' "
         "group by s.name order by count(*) desc limit 6";
}

// No tool, a failed launch and a timeout all give an empty list, which callers cannot tell from a
// query without matches. The exit code is not looked at, so rows printed before an error exit
// still count.
std::vector<std::string> Perfetto::query(const fs::path& trace, const std::string& sql) const {
  const auto program = tool_ ? tool_ : trace_processor_path();
  if (!program) return {};
  ProcessResult r;
  try {
    ProcessOptions options;
    options.timeout_s = QUERY_TIMEOUT_S;
    options.max_output = QUERY_OUTPUT_LIMIT;
    r = run_process({program->string(), "-Q", sql, trace.string()}, options);
  } catch (const std::exception&) {
    return {};
  }
  if (r.status != ProcessResult::Status::exited) return {};
  return quoted_rows(clean_text(r.out));
}

TraceFrames Perfetto::parse(const fs::path& trace, const std::optional<std::string>& pkg) {
  const std::string package = pkg.value_or("");
  TraceFrames out;
  auto rows = query(trace, frames_query(package));
  // When no layer name contains the package, the frames of all layers are taken, so the result may
  // include other apps' frames.
  if (rows.empty() && !package.empty()) rows = query(trace, frames_query(""));
  if (!rows.empty()) {
    out.source = "frametimeline";
    for (const auto& row : rows) {
      const auto fields = split(row, ',');
      if (fields.size() < 2 || !parse_int(fields[1])) continue;  // a frame without a duration is no frame
      if (const auto ts = parse_int(fields[0])) out.frames.push_back(*ts);
    }
    return out;
  }

  // Reached only when the frame timeline gave no rows at all. Unlike above, there is no second
  // attempt without the package; the busiest names are collected instead.
  const auto release = query(trace, release_query(package));
  if (!release.empty()) {
    out.source = "release";
    for (const auto& row : release)
      if (const auto ts = parse_int(split(row, ',')[0])) out.frames.push_back(*ts);
    return out;
  }
  if (!package.empty())
    for (const auto& row : query(trace, release_names_query())) out.busiest_layers.push_back(row.substr(0, row.find(',')));
  return out;
}

}  // namespace corvane
