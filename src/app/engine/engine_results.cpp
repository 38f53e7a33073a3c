// The engine's results operations: history, CSV export, report and post-run finalization.
// They forward to the results modules with the engine's result, lock and bridge.
#include "app/results/csv_export.h"
#include "app/engine/engine.h"
#include "app/results/compare.h"
#include "app/results/finalize.h"
#include "app/results/history.h"
#include "app/results/page_output.h"
#include "base/paths.h"
#include "core/device_info.h"
#include "core/perfetto.h"

namespace corvane {

namespace {

std::string text_arg(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::shared_ptr<PhoneLink> Engine::result_phone() const {
  {
    std::lock_guard hold(lock_);
    if (run_phone_) return run_phone_;
  }
  return phone();
}

Record Engine::_device_description() { return result_phone()->description(); }

void Engine::_init_results() {
  history_ = std::make_unique<HistoryStore>();
  report_ctx_ = std::make_shared<ReportContext>(ReportContext{
      report_mutex_, *history_, [this] { return _device_description(); },
      [this](const std::string& path) { return export_csv(path); }, page_output_dir(), {}});
}

std::optional<std::string> Engine::save_history(const std::shared_ptr<PublishedRun>& run) {
  return history_->save(*run, [this] { return _device_description(); });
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
  return corvane::export_csv(get_result(), [this] { return device_meta(*result_phone()->adb); }, text_arg(path));
}

void Engine::keep_run_trace(const std::string& trace) { keep_trace(fs::path(trace)); }

}  // namespace corvane
