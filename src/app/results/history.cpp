/*
 * Keeps runs on disk, one entry per run: a JSON record and, where there is one, an image, a CSV
 * and the frames, all named after the entry's id. save builds the record from a PublishedRun and
 * can run again for the same run to add the image; list, image and record read the files afresh on
 * each call. save and remove take turns through one process-wide mutex, and the .json file decides
 * whether an entry exists. Ids given to image, record and remove are checked before they become
 * paths.
 */
#include "app/results/history.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include "core/frame_file.h"
#include "core/run_figures.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane {
namespace {

// Saves of one entry write the same files; one save (or delete) at a time for the process.
std::mutex& write_mutex() {
  // Created on first use, which the language makes thread-safe. All HistoryStore objects share it,
  // even those with different folders.
  static std::mutex m;
  return m;
}

// A history record of the longest run (a day of per-second rows) stays far below this.
constexpr size_t MAX_RECORD_BYTES = 256u << 20;

bool ends_with(const std::string& s, std::string_view tail) {
  // The size test must come first: with `s` shorter than `tail` the subtraction would wrap round.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A key's value, or `fallback` when the key is not in the record at all.
Record value_or(const Record& rec, const char* key, Record fallback) {
  // A key that is present with null gives null, not the fallback, which is why list() tests the
  // type of `stats` once more. A `rec` that is not an object gives the fallback.
  if (rec.is_object()) {
    const auto it = rec.find(key);
    if (it != rec.end()) return *it;
  }
  return fallback;
}

}  // namespace

fs::path history_dir() { return home_dir() / ".corvane" / "history"; }

bool valid_history_id(const std::string& hid) {
  // The explicit length 4 brings the NUL character into the set; without it the string would end
  // just before. With separators and the colon refused, an id stays a single file name: ../x is
  // turned down, while .. passes but becomes ...json inside the folder once the suffix is on.
  return !hid.empty() && hid.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Year first and fixed width, so sorting ids as text sorts them by time; list() relies on this.
std::string history_id_at(std::time_t when) { return local_time("%Y%m%d_%H%M%S", when); }

// A missing, null or empty hist_id means that the run has no entry yet and gets an id from `now`.
// Anything else must be a valid string or this throws: quietly taking a new id would store the
// same run as a second entry.
std::string entry_id_for(const Record& result, std::time_t now) {
  const auto old = result.find("hist_id");
  if (old == result.end() || old->is_null() || (old->is_string() && old->get_ref<const std::string&>().empty()))
    return history_id_at(now);
  if (!old->is_string()) throw std::runtime_error("无效的记录编号");
  const std::string hid = old->get<std::string>();
  if (!valid_history_id(hid)) throw std::runtime_error("无效的记录编号：" + hid);
  return hid;
}

std::string base64_encode(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounded up to whole groups of three: 4 bytes take 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through unsigned char, because a plain char can be negative and its sign bits would spill
    // over the other bytes.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes left over are filled up with zero bits, and = stands for the characters
    // that carry no data: "Ma" gives TWE= and "M" gives TQ==.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Returns an empty string on success, otherwise the message to show.
std::string open_in_file_browser(const fs::path& folder) {
#ifdef _WIN32
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; lower ones are error codes.
  if (rc <= 32) return "打开文件夹失败（错误码 " + std::to_string(rc) + "）";
  return {};
#else
#ifdef __APPLE__
  const std::string opener = "open";
#else
  const std::string opener = "xdg-open";
#endif
  // The opener may stay in the foreground for as long as the file browser is open (the
  // generic xdg-open fallbacks do): it is started in the background through the shell, the
  // folder passed as an argument, never as part of the command text.
  if (!find_on_search_path(opener)) return "找不到 " + opener + "，无法打开文件夹";
  // The time limit concerns only the shell, which puts the opener in the background and exits at
  // once.
  ProcessOptions options;
  options.timeout_s = 10;
  options.capture = false;
  // The word sh after the command text becomes $0 and so makes the folder $1; quoted there, a path
  // with blanks stays one argument.
  const auto r = run_process({"/bin/sh", "-c", opener + " \"$1\" >/dev/null 2>&1 &", "sh", path_text(folder)}, options);
  // Exit code 0 says only that the shell could start its background job, not that the opener
  // worked; a missing opener is therefore looked for beforehand.
  if (r.status != ProcessResult::Status::exited || r.exit_code != 0) return "无法启动 " + opener + "，无法打开文件夹";
  return {};
#endif
}

// These four build paths without checking the id, so it has to be valid before it gets here.
fs::path HistoryStore::json_path(const std::string& hid) const { return dir_ / text_path(hid + ".json"); }
fs::path HistoryStore::png_path(const std::string& hid) const { return dir_ / text_path(hid + ".png"); }
fs::path HistoryStore::csv_path(const std::string& hid) const { return dir_ / text_path(hid + ".csv"); }
fs::path HistoryStore::frames_path(const std::string& hid) const { return dir_ / text_path(hid + ".frames"); }

HistoryStore::HistoryStore(fs::path dir)
    : dir_(std::move(dir)),
      opener_(open_in_file_browser) {}

// An earlier successful save shows in the run's hist_id; a later call then overwrites the record
// and can add the image. Returns the id, or nothing when there is no result, the entry was deleted
// meanwhile or something threw; only the last is noted on the run as a failure.
std::optional<std::string> HistoryStore::save(PublishedRun& run, const DeviceReader& device,
                                              const std::optional<fs::path>& png) {
  // Every field of the entry that describes the run comes from this one copy, so they belong to
  // the same moment even if the run changes during the save.
  const Record res = run.record();
  if (!res.is_object() || res.empty()) return std::nullopt;
  Record snapshot = Record::object();
  for (const char* key : {"source", "stats", "wall_s", "series", "metrics", "cluster_names", "cluster_peaks",
                          "counter", "raw_series", "decision", "pkg", "start_time", "refresh_changes"}) {
    const auto it = res.find(key);
    if (it != res.end()) snapshot[key] = *it;
  }
  try {
    // One reading of the clock names the entry and stamps its time.
    const auto now = static_cast<std::time_t>(std::floor(wall_seconds()));
    const std::string hid = run.entry_id(now);
    // Has to be read before set_hist_id below, which would make a first save look like a repeated
    // one.
    const bool saved_before = run.hist_id().has_value();
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw std::system_error(ec, "create " + path_text(dir_));

    // The phone is asked before the lock is taken, so a slow answer does not hold up other saves
    // or a deletion.
    const Record dev = device ? device() : Record::object();
    Record device_rec = Record::object();
    device_rec["model"] = value_or(dev, "model", "");
    device_rec["android"] = value_or(dev, "android", "");

    Record rec = Record::object();
    rec["id"] = hid;
    rec["time"] = local_time("%Y-%m-%d %H:%M:%S", now);
    rec["device"] = std::move(device_rec);
    rec["source"] = value_or(snapshot, "source", nullptr);
    rec["stats"] = value_or(snapshot, "stats", nullptr);
    rec["wall_s"] = value_or(snapshot, "wall_s", nullptr);
    rec["series"] = value_or(snapshot, "series", nullptr);
    // From here to raw_series a missing list is stored as an empty array; the other fields fall
    // back to null, so these keys are present in every entry written.
    rec["metrics"] = value_or(snapshot, "metrics", Record::array());
    rec["cluster_names"] = value_or(snapshot, "cluster_names", Record::array());
    rec["cluster_peaks"] = value_or(snapshot, "cluster_peaks", Record::array());
    rec["counter"] = value_or(snapshot, "counter", Record::array());
    rec["raw_series"] = value_or(snapshot, "raw_series", Record::array());
    rec["decision"] = value_or(snapshot, "decision", nullptr);
    // Added later: what the history list shows of the run, and the rates the report draws.
    rec["pkg"] = value_or(snapshot, "pkg", nullptr);
    rec["start_time"] = value_or(snapshot, "start_time", nullptr);
    rec["refresh_changes"] = value_or(snapshot, "refresh_changes", nullptr);
    // What makes the run's figures partial, only when it did.
    for (const char* key : {"segment_lost", "interrupted", "scenes"})
      if (const Record* why = record_key(res, key)) rec[key] = *why;

    {
      // The lock spans everything from the check for a deletion to set_hist_id. If it were
      // released in between, a remove() could slip in and have its entry written back.
      std::lock_guard lock(write_mutex());
      // An entry deleted since the run's first save stays deleted.
      if (saved_before && !fs::exists(json_path(hid), ec)) {
        log("history entry " + hid + " was deleted: not saved again");
        return std::nullopt;
      }
      // The image first: an entry whose image could not be stored keeps its earlier record.
      if (png && fs::is_regular_file(*png, ec)) copy_file_atomic(*png, png_path(hid));
      write_file_atomic(json_path(hid), json_line(rec));
      // Every frame goes beside the first save of the entry; a failure costs only the
      // entry's frame-time chart.
      if (!saved_before && run.frames()) {
        try {
          write_file_atomic(frames_path(hid), encode_frames(*run.frames()));
        } catch (const std::exception& e) {
          log("history frames not saved: " + std::string(e.what()));
        }
      }
      // Set only once the record is stored. After a failed first save it stays unset, so the next
      // attempt counts as a first one and does not take the missing file for a deletion.
      run.set_hist_id(hid);
    }
    // Takes back the failure that an earlier attempt may have left on the run.
    run.clear_failure(PublishedRun::Output::history);
    const auto& metrics = rec["metrics"];
    log("history saved: " + hid + " rows=" + std::to_string(metrics.is_array() ? metrics.size() : 0));
    return hid;
  } catch (const std::exception& e) {
    log(std::string("history save failed: ") + e.what());
    run.set_failure(PublishedRun::Output::history, std::string("历史记录保存失败：") + e.what());
    return std::nullopt;
  }
}

Record HistoryStore::list() const {
  Record items = Record::array();
  std::error_code ec;
  // A folder that does not exist yet means no entries, not an error.
  if (!fs::is_directory(dir_, ec)) return items;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(path_text(it->path().filename()));
  // Descending by name, which puts the newest entry first.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const auto& name : names) {
    if (!ends_with(name, ".json")) continue;
    // The id is taken from the file name, not from the record's own `id`, so it leads back to this
    // entry's files even after a renaming.
    const std::string hid = name.substr(0, name.size() - 5);
    const auto file = read_regular_file(dir_ / text_path(name), MAX_RECORD_BYTES);
    if (file.status != FileRead::Status::ok) {
      log("history entry skipped: " + name + " is not a readable file within " +
          std::to_string(MAX_RECORD_BYTES >> 20) + " MiB");
      // One unreadable entry costs only itself; the rest of the list still appears.
      continue;
    }
    const auto rec = parse_json(file.bytes);
    if (!rec || !rec->is_object()) {
      log("history entry skipped: " + name + " is not a JSON object of at most " +
          std::to_string(MAX_JSON_DEPTH) + " levels");
      continue;
    }
    Record stats = value_or(*rec, "stats", Record::object());
    // `stats` may have been stored as null, and the lookups below are meant for an object.
    if (!stats.is_object()) stats = Record::object();
    const Record dev = value_or(*rec, "device", nullptr);
    Record item = Record::object();
    item["id"] = hid;
    item["time"] = value_or(*rec, "time", "");
    item["model"] = dev.is_object() ? value_or(dev, "model", "") : Record("");
    item["avg_fps"] = value_or(stats, "avg_fps", nullptr);
    item["span_s"] = value_or(stats, "span_s", nullptr);
    item["hz"] = value_or(stats, "refresh_hz", nullptr);
    item["has_png"] = fs::exists(png_path(hid), ec);
    // What a tester compares runs by: when the run started, on which app, how it was measured
    // and what it cost.
    item["start_time"] = value_or(*rec, "start_time", nullptr);
    item["pkg"] = value_or(*rec, "pkg", nullptr);
    item["source"] = value_or(*rec, "source", nullptr);
    item["wall_s"] = value_or(*rec, "wall_s", nullptr);
    item["low_1pct_fps"] = value_or(stats, "low_1pct_fps", nullptr);
    item["app_jank"] = value_or(stats, "app_jank", nullptr);
    // Power and temperature are worked out from the stored rows on each call, not read from fields
    // of the entry.
    const RunFigures figures = run_figures(value_or(*rec, "metrics", Record::array()), stats, nullptr);
    item["avg_power_w"] = figures.avg_power_w ? Record(*figures.avg_power_w) : Record(nullptr);
    item["max_temp_c"] = figures.max_temp_c ? Record(*figures.max_temp_c) : Record(nullptr);
    if (const Record* cut = record_key(*rec, "interrupted")) item["interrupted"] = *cut;
    items.push_back(std::move(item));
  }
  return items;
}

Record HistoryStore::image(const std::string& hid) const {
  std::error_code ec;
  if (!valid_history_id(hid) || !fs::exists(png_path(hid), ec))
    return Record{{"ok", false}, {"error", "图片不存在"}};
  // A read failure of an image that exists is not an expected problem: it ends the call.
  auto file = read_regular_file(png_path(hid), MAX_RECORD_BYTES);
  if (file.status != FileRead::Status::ok) throw std::runtime_error("图片读取失败：" + path_text(png_path(hid)));
  const std::string bytes = std::move(file.bytes);
  // Base64 makes the answer about a third larger than the file: 3 MB of image become 4 MB of text.
  return Record{{"ok", true}, {"data", "data:image/png;base64," + base64_encode(bytes)}};
}

Record HistoryStore::record(const std::string& hid) const {
  std::error_code ec;
  if (!valid_history_id(hid) || !fs::exists(json_path(hid), ec)) return Record{{"ok", false}, {"error", "记录不存在"}};
  const auto file = read_regular_file(json_path(hid), MAX_RECORD_BYTES);
  // A file that cannot be read and one that does not parse end in the same reply, whereas image()
  // throws when reading fails.
  const auto rec = file.status == FileRead::Status::ok ? parse_json(file.bytes) : std::nullopt;
  if (!rec || !rec->is_object()) return Record{{"ok", false}, {"error", "记录已损坏"}};
  return Record{{"ok", true}, {"data", with_figures(std::move(*rec))}};
}

Record HistoryStore::remove(const std::string& hid) const {
  std::error_code ec;
  if (!valid_history_id(hid) || !fs::exists(json_path(hid), ec)) return Record{{"ok", false}, {"message", "记录不存在"}};
  // Waits for a save in progress. A later save of the same run then finds the .json gone and gives
  // up, so the entry does not come back.
  std::lock_guard lock(write_mutex());
  // The .json goes first: without it list() and record() no longer know the entry, whatever else
  // is still there. fs::remove does not count a file that never existed as an error, so entries
  // without image, CSV or frames need no special case.
  fs::remove(json_path(hid), ec);
  fs::remove(png_path(hid), ec);
  fs::remove(csv_path(hid), ec);
  fs::remove(frames_path(hid), ec);
  return Record{{"ok", true}};
}

Record HistoryStore::open_folder() const {
  try {
    std::error_code ec;
    // Created first, so that the folder can be opened before any run has been saved.
    fs::create_directories(dir_, ec);
    if (ec) return Record{{"ok", false}, {"error", ec.message()}};
    // An empty opener_ would throw when called, so it is answered with a message of its own; from
    // a real opener, an empty text means success.
    const std::string err = opener_ ? opener_(dir_) : std::string("无法打开文件夹");
    if (!err.empty()) return Record{{"ok", false}, {"error", err}};
    return Record{{"ok", true}, {"path", path_text(fs::absolute(dir_))}};
  } catch (const std::exception& e) {
    return Record{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace corvane
