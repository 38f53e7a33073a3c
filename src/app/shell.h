// What the application shell shares: the per-user files and their constants, the
// settings document under its process-wide lock, and the frame-counter test.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/record.h"
#include "core/analysis.h"

namespace corvane {

class Adb;

// The longest run in seconds; a run asked for without a length, or longer, ends after it.
inline constexpr int MAX_SECONDS = 86400;

// Per-user and temporary locations. They are read from the environment at each call
// (the home and temporary directories), so that a test pointing HOME elsewhere is obeyed.
fs::path LOG_PATH();  // corvane.log in the system temporary directory
fs::path CFG_PATH();  // .corvane.json in the home directory
fs::path HIST_DIR();  // .corvane/history in the home directory
fs::path hist_json(const std::string& id);  // HIST_DIR/<id>.json
fs::path hist_png(const std::string& id);   // HIST_DIR/<id>.png
// Where the files that belong in the page folder (report.png) are written: the resource
// directory's ui/ when the program may write there, otherwise .corvane/ui in the home
// directory (a program installed under Program Files cannot write its own folder). The page
// server serves that folder's files ahead of the page folder's.
fs::path page_output_dir();
// The same choice for a given page folder and home directory.
fs::path page_output_dir(const fs::path& ui_dir, const fs::path& home);

// The per-user settings document: one JSON object (keys dual_cell, ft, addr, port).
using Settings = Record;

// The document in CFG_PATH; an empty object when the file is missing, unreadable, not
// JSON or not an object. A file that is there but is no JSON object within 1 MiB and
// MAX_JSON_DEPTH levels is first renamed to .corvane.json.broken-<local time>, with a log
// line and a notice for the page (take_settings_notice). Never fails outward.
Settings load_cfg();
// The notice of a settings file put aside since the last call, once; empty when none.
std::string take_settings_notice();
// Stores the whole document on one line (", " and ": ", non-ASCII unescaped, no line end),
// written to a temporary file beside it and renamed over it. Failures are ignored.
void save_cfg(const Settings& settings);
// One change under the settings lock: loads the document, lets `change` set its own keys
// and stores the whole document again, so that concurrent writers lose no key.
void update_cfg(const std::function<void(Settings&)>& change);

// Frame-counter test: counts the foreground app's frames second by second from
// SurfaceFlinger's frame counter and prints them; returns the exit code, 0 or 1.
int counter_test(Adb& adb, int seconds);

// Its pieces, apart for testing. A sample is (time in seconds, frame counter).
// Frames per whole second since the first sample; a difference outside 0..4999 is dropped.
std::map<long long, long long> counter_buckets(const std::vector<CounterSample>& samples);
// "每帧数（每秒）:" and one line per bucket, then min/median/max when there is a bucket.
std::string counter_report(const std::map<long long, long long>& buckets);

}  // namespace corvane
