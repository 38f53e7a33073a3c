/*
 * Gathers a run's metrics along two paths: a script on the phone writes a CSV that is parsed here,
 * or the host samples snapshots itself. Parsing goes line by line through one state object,
 * because times, CPU load and the estimated current all depend on earlier lines. The whole-file
 * parse starts with a fresh state, while the incremental feed keeps its state between reads. The
 * two sampling loops run until their stop event is set, and take the caller's lock only to append.
 */
#include "core/collector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

namespace corvane {
namespace {

// Turns kHz pieces into whole MHz: "1804800;;2419200" gives 1804 and 2419. Empty, signed,
// non-numeric or overflowing pieces are dropped without leaving a gap, so an index in the result
// need not match the position in the field.
std::vector<long long> parse_freqs(std::string_view field) {
  std::vector<long long> mhz;
  mhz.reserve(static_cast<size_t>(std::count(field.begin(), field.end(), ';')) + 1);
  for (auto raw : split(field, ';')) {
    const auto piece = trim(raw);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    long long khz = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), khz);
    if (ec == std::errc() && end == piece.data() + piece.size()) mhz.push_back(khz / 1000);
  }
  return mhz;
}

// The first 17 comma-separated fields of a line (the rest are never read) and their count.
struct Fields {
  std::array<std::string_view, 17> v;
  // Counts the fields beyond the stored 17 too, so it can exceed the array; only indexes below
  // both 17 and this count hold a field.
  size_t n = 0;
  size_t size() const { return n; }
  std::string_view operator[](size_t i) const { return v[i]; }
};

// The fields are views into `line` and copy nothing, so the text must outlive them. An empty line
// gives one empty field.
Fields split_fields(std::string_view line) {
  Fields f;
  size_t start = 0;
  while (true) {
    const auto comma = line.find(',', start);
    const auto piece = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (f.n < f.v.size()) f.v[f.n] = piece;
    ++f.n;
    if (comma == std::string_view::npos) return f;
    start = comma + 1;
  }
}

// Gives no row for a line with fewer than 12 fields, without a readable time, or with the time of
// the last accepted line. These checks come before any change to `st`, so a rejected line does not
// disturb the differences taken by the next one.
std::optional<CollectorRow> parse_line(std::string_view line, bool dual, CollectorCsvState& st) {
  const auto f = split_fields(line);
  if (f.size() < 12) return std::nullopt;
  const auto time = parse_int(f[0]);
  if (!time || (st.prev_time && *time == *st.prev_time)) return std::nullopt;
  st.prev_time = time;
  if (!st.t0) st.t0 = time;

  const auto cur_raw = parse_int(f[1]);
  const auto volt = parse_int(f[2]);
  const auto temp_tenths = parse_int(f[3]);
  const auto temp_milli = parse_int(f[4]);
  const auto soc_milli = parse_int(f[5]);
  const auto gpu_busy = parse_int(f[7]);
  const auto gpu_total = parse_int(f[8]);
  const auto cpu_busy = parse_int(f[10]);
  const auto cpu_idle = parse_int(f[11]);

  std::optional<double> cpu;
  if (cpu_busy && cpu_idle) {
    // The CPU fields are running totals, so load comes from their growth since the last line that
    // had both: (100, 300) to (150, 350) is 50 busy of 100, or 50.0 %. The first such line has no
    // load. The reference moves even when the totals fell, so a restart of the totals costs one
    // value.
    if (st.prev_cpu) {
      const long long db = *cpu_busy - st.prev_cpu->first, di = *cpu_idle - st.prev_cpu->second;
      if (db + di > 0) cpu = round_to(static_cast<double>(db) / static_cast<double>(db + di) * 100.0, 1);
    }
    st.prev_cpu = std::make_pair(*cpu_busy, *cpu_idle);
  }

  std::optional<double> temp;
  // The thousandths field wins when it is above 200 (36500 gives 36.5); otherwise the tenths field
  // is used (365 gives 36.5), with zero taken as no reading.
  if (temp_milli && *temp_milli > 200) temp = round_to(static_cast<double>(*temp_milli) / 1000.0, 1);
  else if (temp_tenths && *temp_tenths != 0) temp = round_to(static_cast<double>(*temp_tenths) / 10.0, 1);

  std::optional<double> gpu;
  // A total of zero counts as an idle GPU and keeps the division below from dividing by zero.
  if (gpu_total && *gpu_total == 0) gpu = 0.0;
  else if (gpu_busy && gpu_total) gpu = round_to(static_cast<double>(*gpu_busy) / static_cast<double>(*gpu_total) * 100.0, 1);

  std::optional<long long> counter, br, mem;
  // Fields from index 12 on are optional: a shorter line still makes a row, with these values left
  // empty and charging false.
  if (f.size() > 12) counter = parse_int(f[12]);
  const bool charging = f.size() > 13 && parse_int(f[13]) == 1;
  std::optional<double> hz;
  if (f.size() > 14 && !trim(f[14]).empty()) hz = parse_double(f[14]);
  if (f.size() > 15) br = parse_int(f[15]);
  if (f.size() > 16) mem = parse_int(f[16]);

  if (counter) {
    // The reference moves only when the counter changes, so the estimate averages over the whole
    // time between two changes. A fall of 1000 in 10 s gives 1000 * 3.6 / 10 = 360; a rising
    // counter gives a negative value. A result beyond ±12000 is discarded and the earlier estimate
    // stays.
    if (!st.counter_ref) {
      st.counter_ref = std::make_pair(*counter, *time);
    } else if (*counter != st.counter_ref->first) {
      const long long dt = *time - st.counter_ref->second;
      if (dt > 0) {
        const double est = static_cast<double>(st.counter_ref->first - *counter) * 3.6 / static_cast<double>(dt);
        if (est >= -12000.0 && est <= 12000.0) st.estimate = est;
      }
      st.counter_ref = std::make_pair(*counter, *time);
    }
  }

  // A measured current wins. Otherwise the latest estimate is used, also on lines where the
  // counter did not move; `cur_raw` stays empty on such rows.
  std::optional<double> current = cur_raw ? std::optional<double>(static_cast<double>(*cur_raw)) : st.estimate;
  std::optional<double> power;
  if (current && volt && *volt != 0) {
    // 500 mA at 4000000 µV gives 2000000 µW, or 2 W. The sign of the current is dropped, and a
    // zero result leaves the power empty.
    double p = std::fabs(*current) * static_cast<double>(*volt) / 1000.0;
    if (dual) p *= 2.0;
    if (p != 0.0) power = round_to(p, 1);
  }

  CollectorRow row;
  row.t = *time - *st.t0;
  row.cpu = cpu;
  row.temp = temp;
  row.power = power;
  if (current) row.cur = round_half_even(*current);
  row.cur_raw = cur_raw;
  row.volt = volt;
  row.freqs = parse_freqs(f[9]);
  row.gpu = gpu;
  row.charging = charging;
  row.br = br;
  row.mem = mem;
  row.hz = hz;
  // The hottest SoC zone, in thousandths of a degree.
  if (soc_milli) row.soc = round_to(static_cast<double>(*soc_milli) / 1000.0, 1);
  return row;
}

// The rows of the lines in `text`, the last one taken whole even without its line end.
std::vector<MetricRow> parse_lines(std::string_view text, bool dual, CollectorCsvState& st) {
  std::vector<MetricRow> rows;
  rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trim(text.substr(start, end - start));
    start = end + 1;
    // The flag lives in the state, so a feed skips the first line of the file and not the first
    // line of every read.
    if (st.header) {
      st.header = false;
      continue;
    }
    if (auto row = parse_line(line, dual, st)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::vector<MetricRow> parse_collector_csv(std::string_view text, bool dual) {
  CollectorCsvState st;
  return parse_lines(text, dual, st);
}

// `bytes` must begin at offset taken(). Only the part up to the last line end is parsed and
// counted, so the unfinished tail arrives again with the next read: "ab\ncd" counts 3 bytes, and
// "cd" comes back later.
std::vector<MetricRow> CollectorCsvFeed::feed(std::string_view bytes) {
  const auto last_end = bytes.rfind('\n');
  if (last_end == std::string_view::npos) return {};
  taken_ += last_end + 1;
  return parse_lines(bytes.substr(0, last_end + 1), dual_, state_);
}

std::vector<MetricRow> collector_read_new(const Adb& adb, CollectorCsvFeed& feed) {
  // tail counts bytes from 1, hence the + 1. After a failed reply the feed is untouched, so the
  // next call asks for the same bytes.
  const auto reply = adb.shell(fmt::format("tail -c +{} {} 2>/dev/null | head -c {}", feed.taken() + 1, COLLECTOR_CSV,
                                           COLLECTOR_READ_LIMIT),
                               10);
  if (!reply.ok()) return {};
  return feed.feed(reply.text);
}

// Without a local script the push is skipped and the start command still runs. The stop file has
// to be removed before the launch, or the new collector would find the request meant for the
// previous one.
bool collector_start(const Adb& adb, const std::string& pkg) {
  const auto local = base_dir() / "payload" / COLLECTOR_SCRIPT;
  std::error_code ec;
  if (fs::exists(local, ec)) {
    try {
      // A script that did not arrive cannot collect: the host samples instead.
      if (const auto pushed = adb.run({"push", local.string(), COLLECTOR_REMOTE}, 30); !pushed.ok()) {
        log("collector push failed: " + pushed.text);
        return false;
      }
    } catch (const std::exception& e) {
      log(std::string("collector push failed: ") + e.what());
      return false;
    }
  }
  // The last run's CSV goes too, so that nothing reads its rows as this run's.
  adb.shell(std::string("rm -f ") + COLLECTOR_STOP_FILE + " " + COLLECTOR_CSV);
  // The collector runs in the background with its output discarded, so the shell command need not
  // wait for it. The echoed process id is only logged.
  const auto started = adb.shell(
      std::string("nohup sh ") + COLLECTOR_REMOTE + " " + shell_quote(pkg) + " >/dev/null 2>&1 & echo $!", 20);
  log("collector start: " + std::string(trim(started.text)));
  return true;
}

void collector_renew(const Adb& adb, long long renewal) {
  // Only the first word is kept, so "4321 7" becomes "4321 8". The && keeps a missing id file from
  // being created by a renewal.
  adb.shell(fmt::format("read -r owner _rest < {0} && echo \"$owner {1}\" > {0}", COLLECTOR_PID_FILE, renewal), 15);
}

void collector_stop_leftover(const Adb& adb) {
  adb.shell(fmt::format("[ -e {} ] && touch {}", COLLECTOR_PID_FILE, COLLECTOR_STOP_FILE), 15);
}

// The order matters: the stop request, then the wait, then the pull, so that the collector's last
// line is in the pulled file. The call blocks for at least the wait.
std::vector<MetricRow> collector_stop(const Adb& adb, const std::function<bool()>& dual) {
  adb.shell(std::string("touch ") + COLLECTOR_STOP_FILE, 15);
  sleep_seconds(COLLECTOR_STOP_WAIT_S);
  // Created before the pull, owner-only, so that the tool writes into our own file.
  const auto local = create_temp_file(
      fmt::format("corvane_metrics_{}_", static_cast<long long>(std::floor(wall_seconds()))), ".csv");
  const auto pulled = adb.run({"pull", COLLECTOR_CSV, local.string()}, 120);
  if (!pulled.ok()) {
    std::error_code ec;
    fs::remove(local, ec);
    log("collector pull failed: " + pulled.text);
    return {};
  }
  const auto file = read_regular_file(local, COLLECTOR_CSV_LIMIT);
  if (file.status != FileRead::Status::ok) {
    log("collector pull failed: " + path_text(local) + " is not a readable file within " +
        std::to_string(COLLECTOR_CSV_LIMIT >> 20) + " MiB");
    return {};
  }
  // An empty `dual` function counts as false.
  auto rows = parse_collector_csv(clean_text(file.bytes), dual && dual());
  log(fmt::format("collector rows: {}", rows.size()));
  return rows;
}

HostRow host_row(const MetricsSnapshot& snapshot, double t) {
  HostRow row;
  row.t = t;
  row.cpu = snapshot.cpu.load_pct;
  row.freq = snapshot.cpu.avg_freq_mhz();
  row.freqs = snapshot.cpu.freqs_mhz;
  row.temp = snapshot.battery_temp_c;
  // A battery temperature of exactly zero is taken as no reading, and the snapshot's highest
  // temperature replaces it.
  if (!row.temp || *row.temp == 0.0) row.temp = snapshot.max_temp_c;
  // Stored power is in microwatts, as the collector's rows are (milliamperes × microvolts / 1000):
  // the report shows it divided by 10^6 as watts. The snapshot's power is in milliwatts.
  if (const auto mw = snapshot.power.power_mw) row.power = round_to(*mw * 1000.0, 1);
  row.cur = snapshot.power.current_ma;
  row.volt = snapshot.power.voltage_mv;
  row.gpu = snapshot.gpu_util_pct;
  row.soc = snapshot.soc_temp_c;
  return row;
}

void sample_metrics(double t0, Event& stop, const std::function<MetricsSnapshot()>& snapshot, std::mutex& lock,
                    std::vector<MetricRow>& series) {
  while (!stop.is_set()) {
    // Rounds are paced by the monotonic clock, so a change of the wall clock, which stamps the
    // rows, does not alter the pace. A snapshot of 0.3 s is followed by a wait of 0.7 s.
    const double started = mono_seconds();
    try {
      const auto snap = snapshot();
      auto row = host_row(snap, round_to(wall_seconds() - t0, 1));
      std::lock_guard guard(lock);
      series.emplace_back(std::move(row));
    } catch (...) {
      // A failed snapshot costs this round only.
    }
    const double took = mono_seconds() - started;
    if (wait_on(stop, std::max(0.2, 1.0 - took))) break;
  }
}

void counter_probe(double t0, Event& stop, const std::function<std::optional<long long>()>& read_counter,
                   std::mutex& lock, CounterSeries& series, std::vector<LivePoint>& fps_live) {
  std::optional<std::pair<double, long long>> previous;  // time, value
  while (!stop.is_set()) {
    try {
      const auto n = read_counter();
      const double now = wall_seconds();
      if (n) {
        std::optional<double> rate;
        // The rate needs an earlier reading and a counter that did not fall: 600 to 720 in 1.2 s
        // gives 100.0. A reading without a rate still enters `series` and becomes the next
        // reference, so a counter restart costs one rate. A read with no value leaves the
        // reference alone, and the next rate spans the gap.
        if (previous && now > previous->first && *n >= previous->second) {
          const double r = static_cast<double>(*n - previous->second) / (now - previous->first);
          if (r > 0.0 && r < 400.0) rate = round_to(r, 1);
        }
        {
          std::lock_guard guard(lock);
          series.emplace_back(round_to(now - t0, 1), *n);
          if (rate) {
            fps_live.push_back({now, *rate});
            if (fps_live.size() > FPS_LIVE_MAX)
              fps_live.erase(fps_live.begin(), fps_live.end() - static_cast<std::ptrdiff_t>(FPS_LIVE_MAX));
          }
        }
        previous = std::make_pair(now, *n);
      }
    } catch (...) {
      // A failed read costs this round only.
    }
    if (wait_on(stop, 1.0)) break;
  }
}

}  // namespace corvane
