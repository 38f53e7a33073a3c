// The engine's results operations: history, CSV export, report and post-run finalization.
// They forward to the results modules with the engine's result, lock and bridge.
#include <algorithm>
#include <cmath>

#include "app/results/csv_export.h"
#include "app/engine/engine.h"
#include "app/results/compare.h"
#include "app/results/finalize.h"
#include "app/results/history.h"
#include "app/results/page_output.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/device_info.h"
#include "core/frame_file.h"
#include "core/perfetto.h"

namespace corvane {

namespace {

// A null or a number becomes empty text here, so callers that must tell those apart have to look
// at the record itself, as frame_view does.
std::string text_arg(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

// The phone of the latest run comes first, so a result is described by the phone it was measured
// on even when another has been connected since. Before the first run there is none, and the
// current phone is used.
std::shared_ptr<PhoneLink> Engine::result_phone() const {
  {
    std::lock_guard hold(lock_);
    if (run_phone_) return run_phone_;
  }
  return phone();
}

Record Engine::device_description() { return result_phone()->description(); }

void Engine::init_results() {
  // The history store has to exist first, because the report context is built with a reference to
  // it. The context's callbacks hold `this` and must not be called once the engine is gone.
  history_ = std::make_unique<HistoryStore>();
  report_ctx_ = std::make_shared<ReportContext>(ReportContext{
      report_mutex_, *history_, [this] { return device_description(); },
      [this](const std::string& path) { return export_csv(path); }, page_output_dir(), {}});
}

std::optional<std::string> Engine::save_history(const std::shared_ptr<PublishedRun>& run) {
  return history_->save(*run, [this] { return device_description(); });
}

void Engine::finalize_run(const std::shared_ptr<PublishedRun>& run) { finalize(*run, *report_ctx_); }

Record Engine::render_report(bool include_low1) {
  std::shared_ptr<PublishedRun> run;
  {
    std::lock_guard hold(lock_);
    run = result_;
  }
  return corvane::render_report(run, *report_ctx_, include_low1);
}

Record Engine::history_list() { return history_->list(); }
Record Engine::history_image(const Record& hid) { return history_->image(text_arg(hid)); }
Record Engine::history_record(const Record& hid) { return history_->record(text_arg(hid)); }
Record Engine::history_delete(const Record& hid) { return history_->remove(text_arg(hid)); }
Record Engine::history_folder() { return history_->open_folder(); }
Record Engine::compare_runs(const std::string& id_a, const std::string& id_b) {
  return compare_entries(*history_, id_a, id_b);
}

Record Engine::export_csv(const Record& path) {
  // The result is passed as null when there is none, and the phone's details are handed over as a
  // function, not read here.
  return corvane::export_csv(get_result(), [this] { return device_meta(*result_phone()->adb); }, text_arg(path));
}

namespace {

constexpr const char* NO_FRAMES = "这次测试没有逐帧数据（快速模式或较早的记录）";

// Infinity and NaN are turned down along with non-numbers, so the range and stretch calculations
// get finite bounds only.
std::optional<double> seconds_arg(const Record& v) {
  if (!v.is_number()) return std::nullopt;
  const double s = v.get<double>();
  return std::isfinite(s) ? std::optional<double>(s) : std::nullopt;
}

Record refused(const std::string& message) { return Record{{"ok", false}, {"message", message}}; }

}  // namespace

// Answers a view or the message to show instead. A null or empty id means the current result,
// other text a history entry. One view is kept, under a key naming its source, so repeated
// requests for the same run skip the decoding and the timeline.
std::variant<Engine::FrameView, std::string> Engine::frame_view(const Record& hid) {
  const std::string id = text_arg(hid);
  // Without this check a number, which text_arg turns into empty text, would silently select the
  // current result.
  if (!hid.is_null() && !hid.is_string()) return std::string("无效的记录编号");
  std::shared_ptr<const RunFrames> frames;
  std::vector<SceneSpan> scenes;
  std::string key;
  if (id.empty()) {
    std::shared_ptr<PublishedRun> run;
    {
      std::lock_guard hold(lock_);
      run = result_;
    }
    if (!run) return std::string("没有结果");
    // The finish time is part of the key, so the view kept from an earlier run is not served for a
    // later one.
    key = "run:" + json_line(run->result().value("finished_at", Record()));
    // This hold ends with the branch; the mutex is taken again at the end to store the view, which
    // would deadlock if it were still held.
    std::lock_guard hold(frame_view_mutex_);
    if (frame_view_.key == key) return frame_view_;
    if (!run->frames()) return std::string(NO_FRAMES);
    frames = run->frames();
    scenes = spans_of(run->result());
  } else {
    // The id is checked before it is used to find the entry and its frames file.
    if (!valid_history_id(id)) return std::string("记录不存在");
    key = "history:" + id;
    {
      std::lock_guard hold(frame_view_mutex_);
      if (frame_view_.key == key) return frame_view_;
    }
    const Record entry = history_->record(id);
    if (!entry.value("ok", false)) return std::string("记录不存在");
    // A day at 240 Hz stays well below this.
    const FileRead file = read_regular_file(history_->frames_path(id), size_t{1} << 30);
    if (file.status == FileRead::Status::missing) return std::string(NO_FRAMES);
    // Only a missing file means a run without frames. Any other failed read, or bytes that do not
    // decode, ends in the damaged-file message.
    auto decoded = file.status == FileRead::Status::ok ? decode_frames(file.bytes) : std::nullopt;
    if (!decoded) {
      log("history frames unreadable: " + id);
      return std::string("逐帧数据文件已损坏");
    }
    frames = std::make_shared<const RunFrames>(std::move(*decoded));
    scenes = spans_of(entry["data"]);
  }
  // The timeline is built without the mutex. Two requests at once may both build one; each returns
  // its own and the later stays stored.
  FrameView view{key, frames, std::make_shared<const FrameTimeline>(*frames), std::move(scenes)};
  std::lock_guard hold(frame_view_mutex_);
  frame_view_ = view;
  return view;
}

Record Engine::frame_range(const Record& hid, const Record& from_s, const Record& to_s, const Record& columns) {
  const auto from = seconds_arg(from_s), to = seconds_arg(to_s);
  if (!from || !to || !columns.is_number_integer()) return refused("frame_range：参数须为数字");
  const auto view = frame_view(hid);
  if (const auto* why = std::get_if<std::string>(&view)) return refused(*why);
  const auto& v = std::get<FrameView>(view);
  const auto n = columns.get<long long>();
  // Limited before it is narrowed to int, so a huge count cannot wrap: 0 becomes 1, and 5000000000
  // becomes 10000.
  Record data = v.timeline->range(*from, *to, static_cast<int>(std::clamp<long long>(n, 1, 10000)));
  data["span_s"] = v.timeline->span_s();
  return Record{{"ok", true}, {"data", std::move(data)}};
}

Record Engine::frame_stats(const Record& hid, const Record& from_s, const Record& to_s) {
  const auto from = seconds_arg(from_s), to = seconds_arg(to_s);
  if (!from || !to) return refused("frame_stats：参数须为数字");
  const auto view = frame_view(hid);
  if (const auto* why = std::get_if<std::string>(&view)) return refused(*why);
  return Record{{"ok", true}, {"data", to_record(stretch_stats(*std::get<FrameView>(view).frames, *from, *to))}};
}

Record Engine::export_frames_csv(const Record& hid, const Record& path) {
  // This is a copy that shares ownership of the frames and timeline, so the export is unaffected
  // when another request replaces the stored view.
  const auto view = frame_view(hid);
  if (const auto* why = std::get_if<std::string>(&view)) return refused(*why);
  const auto& v = std::get<FrameView>(view);
  return corvane::export_frames_csv(*v.timeline, v.scenes, text_arg(path));
}

void Engine::keep_run_trace(const std::string& trace) { keep_trace(fs::path(trace)); }

}  // namespace corvane
