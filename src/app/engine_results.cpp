// The engine's results operations: history, CSV export, report and post-run finalization.
// They forward to the results modules with the engine's result, lock and bridge.
#include "app/csv_export.h"
#include "app/engine.h"
#include "app/history.h"
#include "core/device_info.h"
#include "core/perfetto.h"

namespace corvane {

namespace {

std::string text_arg(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::optional<std::string> Engine::_save_history(const std::shared_ptr<Record>& res,
                                                 const std::optional<std::string>& png) {
  if (!res) return std::nullopt;
  HistoryStore store;
  const auto device = [this] {
    return Record{{"model", adb_->model()}, {"android", adb_->android_version()}};
  };
  std::optional<fs::path> image;
  if (png) image = fs::path(*png);
  return store.save(*res, lock_, device, image);
}

Record Engine::history_list() { return HistoryStore().list(); }
Record Engine::history_image(const Record& hid) { return HistoryStore().image(text_arg(hid)); }
Record Engine::history_delete(const Record& hid) { return HistoryStore().remove(text_arg(hid)); }
Record Engine::history_folder() { return HistoryStore().open_folder(); }

Record Engine::export_csv(const Record& path) {
  return corvane::export_csv(get_result(), [this] { return device_meta(*adb_); }, text_arg(path));
}

void Engine::_keep_trace(const std::string& trace) { keep_trace(fs::path(trace)); }

}  // namespace corvane
