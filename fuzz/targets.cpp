/*
 * Runs arbitrary bytes through the parsers of phone output, JSON and API calls, and aborts the
 * process when a parsed value breaks a rule. Each entry hands its input to the parsers and their
 * results to check(); where a result is dropped, the call is there only to show that it completes.
 * Input that a parser turns down is a normal outcome and ends the entry quietly. The API entry
 * builds the real table over an engine that does nothing, so only argument handling runs.
 * targets() lists the entries by name for whoever drives them.
 */
#include "targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/engine/run_status.h"
#include "app/window/api_table.h"
#include "base/record.h"
#include "base/text.h"
#include "core/adb.h"
#include "core/collector.h"
#include "core/fps.h"
#include "core/metrics.h"

namespace corvane::fuzz {
namespace {

// Aborts instead of throwing, so that no catch block, such as the one in api_args, can swallow a
// broken rule. Unlike assert, it also works in builds with NDEBUG.
void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

bool refresh_in_range(std::optional<double> hz) { return !hz || (*hz >= 30 && *hz <= 300); }

void device_list(std::string_view in) {
  for (const auto& e : parse_devices(in)) check(!e.serial.empty() && !e.state.empty(), "listed phone without serial or state");
}

void layer_listing(std::string_view in) {
  if (const auto pkg = parse_foreground_pkg(in)) check(pkg->find('.') != std::string::npos, "package without a dot");
  // The package is fixed, so the check is reached only by listings in which choose_layer finds a
  // layer for it. Id 0 is allowed.
  if (const auto layer = choose_layer(in, "com.example.game"))
    check(layer->name.find("com.example.game") != std::string::npos && layer->id >= 0, "layer of another app");
}

void sf_counter(std::string_view in) {
  // The first byte picks the layer id searched for.
  const long long id = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 16;
  // The cast above keeps bytes from 0x80 up from turning into negative ids: 0xFF gives 15. A digit
  // picks its own value, as '7' is 55 and 55 % 16 is 7. Both search modes run on the same text,
  // first byte included.
  for (const bool every_block : {false, true})
    if (const auto v = find_frame_counter(in, id, every_block)) check(*v >= 0, "negative frame counter");
}

void latency_dump(std::string_view in) {
  count_latency_rows(in);
  if (const auto frames = parse_latency_frames(in)) {
    check(frames->size() >= 8, "too few frames for a table");
    // Equal neighbours pass, as is_sorted only rejects a step backwards.
    check(std::is_sorted(frames->begin(), frames->end()), "frames out of order");
    check(std::count(frames->begin(), frames->end(), PENDING_PRESENT) == 0, "pending frame kept");
  }
}

void display_modes(std::string_view in) {
  check(refresh_in_range(parse_active_refresh(in)), "active refresh out of range");
  check(refresh_in_range(parse_peak_pieces(in)), "peak refresh out of range");
  parse_fps_value(in);
}

void metrics_snapshot(std::string_view in) {
  const auto s = split_sections(in);
  std::optional<double> load;
  // The guard is needed because front() on an empty list is undefined. Without a readable line,
  // load stays empty and the snapshot is made without it.
  if (!s.stat.empty())
    if (const auto now = parse_cpu_times(s.stat.front())) load = cpu_load(CpuTimes{}, *now);
  const Record snap = to_record(make_snapshot(parse_battery(s.bat), parse_thermal(s.temp), load,
                                              parse_core_freqs(s.freq), parse_gpu_load(s.gpu), 1, false,
                                              parse_current_fallback(in), 0));
  check(snap.is_object(), "snapshot is no record");
  // The text is dropped; a snapshot that cannot be written shows up here as an exception that
  // leaves the entry.
  json_line(snap);
}

void collector_csv(std::string_view in) {
  // The low bit of the first byte picks the mode: text starting with '0' (0x30) is read as single,
  // with '1' (0x31) as dual. The byte stays in the parsed text, and empty input means single.
  const bool dual = !in.empty() && (in[0] & 1);
  for (const auto& row : parse_collector_csv(in, dual)) {
    const Record stored = to_record(row);
    check(stored.is_object() && stored.contains("t"), "row without time");
    json_line(stored);
  }
}

// Settings, history records and API arguments share the reader: whatever it accepts, the
// program's own writers turn into text that reads back the same.
void record_json(std::string_view in) {
  const auto doc = parse_json(in);
  if (!doc) return;
  // Only the compact line is parsed again, and the check asks that it be accepted. The two other
  // writers below just have to finish.
  const auto again = parse_json(json_line(*doc));
  check(again.has_value(), "written record does not read back");
  json_indented(*doc);
  record_text(*doc);
}

// Stands in for the engine in the script API's table: every operation answers null (the
// status, the idle status), so that a call runs only the table's reading of the page's arguments.
struct NoEngine {
  Record devices() { return nullptr; }
  Record phones() { return nullptr; }
  Record connection() { return nullptr; }
  Record connect(const std::string&) { return nullptr; }
  Record live() { return nullptr; }
  // The one member that returns a RunStatus, which is why api_args expects a different answer for
  // "status".
  RunStatus status() { return {}; }
  Record get_result() { return nullptr; }
  Record start_benchmark(const Record&, bool, const std::string&) { return nullptr; }
  Record stop_benchmark() { return nullptr; }
  Record force_stop() { return nullptr; }
  Record export_csv(const Record&) { return nullptr; }
  Record render_report(bool) { return nullptr; }
  Record history_list() { return nullptr; }
  Record history_image(const Record&) { return nullptr; }
  Record history_record(const Record&) { return nullptr; }
  Record history_delete(const Record&) { return nullptr; }
  Record compare_runs(const std::string&, const std::string&) { return nullptr; }
  Record mark(const std::string&) { return nullptr; }
  Record frame_range(const Record&, const Record&, const Record&, const Record&) { return nullptr; }
  Record frame_stats(const Record&, const Record&, const Record&) { return nullptr; }
  Record export_frames_csv(const Record&, const Record&) { return nullptr; }
  Record history_folder() { return nullptr; }
};
// These operations are free functions that take the engine, not members of it. Standing in the
// same namespace as NoEngine, they can be found by argument-dependent lookup.
Record get_settings(NoEngine&) { return nullptr; }
Record one_click_wifi(NoEngine&) { return nullptr; }
Record auto_connect(NoEngine&) { return nullptr; }
Record set_dual(NoEngine&, const Record&) { return nullptr; }
Record set_dual_auto(NoEngine&) { return nullptr; }
Record set_run_options(NoEngine&, const Record&, const Record&) { return nullptr; }
Record connect_wifi(NoEngine&, const Record&) { return nullptr; }
Record pair_wifi(NoEngine&, const Record&, const Record&) { return nullptr; }

// A call's body as the page server reads it, then given to every operation of the table:
// each takes the arguments or refuses them with its own name, and nothing else escapes.
void api_args(std::string_view in) {
  // Built once and reused for every input. The engine is static as well, and declared first,
  // because the table is built over it.
  static NoEngine engine;
  static const ApiTable table = api_table_over(engine);
  static const Record idle_status = to_record(RunStatus{});
  const auto args = call_arguments(in);
  if (!args) return;
  check(args->is_array(), "arguments that are no list");
  for (const auto& [op, call] : table) {
    try {
      check(call(*args) == (op == "status" ? idle_status : Record()), "an answer that is not the operation's");
    } catch (const std::invalid_argument& e) {
      // A refusal by "connect" must begin with "connect：". Other exception types are not caught,
      // so they end the run as a failure.
      check(std::string_view(e.what()).rfind(op + "：", 0) == 0, "a refusal without the operation's name");
    }
  }
}

}  // namespace

const std::vector<Target>& targets() {
  // An entry missing from this list cannot be selected by name. The list is built on the first
  // call and never changes, so pointers to its elements stay valid.
  static const std::vector<Target> all{
      {"device_list", device_list},     {"layer_listing", layer_listing}, {"sf_counter", sf_counter},
      {"latency_dump", latency_dump},   {"display_modes", display_modes}, {"metrics_snapshot", metrics_snapshot},
      {"collector_csv", collector_csv}, {"record_json", record_json},     {"api_args", api_args},
  };
  return all;
}

}  // namespace corvane::fuzz
