// Perfetto captures on the phone (config, detached start, size, SIGINT stop, pull with
// progress), the host's copies of traces (stale clean-up, gzip keeping), and frame
// extraction from a pulled trace through the trace processor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/record.h"
#include "core/adb.h"

namespace corvane {

// Phone path used by a tag that no start of this object recorded.
inline const std::string DEFAULT_TRACE_PATH = "/data/misc/perfetto-traces/corvane.pftrace";
inline const std::string DEVICE_CFG_PATH = "/data/misc/perfetto-configs/corvane.cfg";

// Perfetto's text trace config: frame timeline, and unless ft_only the "gfx" atrace
// slices; written into a file while it runs.
std::string build_cfg(long long buffer_kb, long long max_bytes, long long duration_ms, bool ft_only = false,
                      long long ftrace_buf = 32768);

// The trace processor in the resource directory's assets folder, or nothing.
std::optional<fs::path> trace_processor_path();

// Deletes pulled traces ("corvane_*.pftrace") older than 48 hours from the temporary folder.
void cleanup_temp_traces();

// The kept-trace folder: <home>/.corvane/traces.
fs::path kept_traces_dir();

// Keeps a gzip copy of a pulled trace in the background: compresses it at level 3 into the
// kept-trace folder, deletes the pulled file, prunes the folder to the three newest copies
// and logs the result. Returns at once; failures only reach the log.
void keep_trace(const fs::path& trace);

// The background part of keep_trace, run on the calling thread (throws on failure).
void keep_trace_now(const fs::path& trace, const fs::path& dest);

// What a trace gives: the presented frames (phone nanoseconds, in time order) and which slices
// gave them: frametimeline, release, or none.
struct TraceFrames {
  std::string source = "none";
  std::vector<std::int64_t> frames;
  // With source none for a named package: the names of the busiest buffer-release slices, to
  // tell the tester which layers did draw.
  std::vector<std::string> busiest_layers;

  bool operator==(const TraceFrames&) const = default;
};

class Perfetto {
 public:
  // `tool`: the trace processor to run; none: trace_processor_path().
  explicit Perfetto(const Adb& adb, std::optional<fs::path> tool = std::nullopt) : adb_(adb), tool_(std::move(tool)) {}

  // Process id of the capture on the phone, or nothing.
  std::optional<long long> start_capture(double max_s = 86400, long long buffer_kb = 262144,
                                         long long max_bytes = 8589934592LL, const std::string& tag = "",
                                         bool ft_only = false);
  // Size in bytes of the tag's trace on the phone; 0 when it cannot be read.
  long long trace_size(const std::string& tag = "") const;
  // SIGINT to the capture, then waits until the file settles; its last positive size or 0.
  long long signal_stop(long long pid, const std::string& tag = "", double max_wait = 15);
  // Pulls the tag's trace into the temporary folder: (local path or nothing, message).
  std::pair<std::optional<fs::path>, std::string> pull_trace(const std::string& tag = "",
                                                             const std::function<void(double)>& on_progress = {});

  // Answer rows of one trace processor query.
  std::vector<std::string> query(const fs::path& trace, const std::string& sql) const;
  // The frames of a pulled trace, from the first query that gives rows.
  TraceFrames parse(const fs::path& trace, const std::optional<std::string>& pkg = std::nullopt);

 private:
  std::string device_path(const std::string& tag) const;
  long long read_size(const std::string& device_path) const;
  long long stable_size(const std::string& device_path, long long readings) const;

  const Adb& adb_;
  const std::optional<fs::path> tool_;
  mutable std::mutex paths_mutex_;
  std::map<std::string, std::string> paths_;  // tag -> the trace's path on the phone
};

// Rows of trace processor output: quoted lines that hold a comma, without their quotes.
std::vector<std::string> quoted_rows(std::string_view output);

// The queries of frame extraction; an empty package leaves the package condition out.
std::string frames_query(const std::string& pkg);
std::string release_query(const std::string& pkg);
std::string release_names_query();

}  // namespace corvane
