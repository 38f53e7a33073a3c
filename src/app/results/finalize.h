// After a run: the CSV, the report page and its image, and the history entry with the
// image; and the report image that the page asks for.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/results/history.h"
#include "app/results/published_run.h"
#include "base/record.h"

namespace corvane {

namespace fs = std::filesystem;

// What the report jobs need from the engine. The engine keeps one and hands it over.
struct ReportContext {
  // One report job at a time: the finalization and a page-requested report write the same
  // page, image and history entry.
  std::mutex& report_lock;
  HistoryStore& history;
  // {model, android} of the targeted phone, empty texts when it does not answer.
  HistoryStore::DeviceReader device;
  // The engine's export_csv(path): writes its current result, answers the Reply.
  std::function<Record(const std::string&)> export_csv;
  // The page's folder, which receives a copy of the latest image as report.png.
  fs::path ui_dir;
  // Seam for tests; by default the report module's screenshot.
  std::function<std::pair<bool, std::string>(const fs::path& html, const fs::path& png)> screenshot;
};

// render_report: the image of `run` (the engine's current run, null when it has none) with or
// without the "1% Low" card. Answers {ok, path, url, id} or {ok: false, error}. Failures that
// are not expected (the page cannot be written) are thrown.
Record render_report(const std::shared_ptr<PublishedRun>& run, ReportContext& ctx, bool include_low1 = true);

// finalize_run: CSV into the history folder and onto the Desktop, the report image onto the
// Desktop, into the history folder and the page's folder, and the history entry saved again
// with it. Every outcome goes to the log and beside the run (hist_id, csv_path, report_png).
void finalize(PublishedRun& run, ReportContext& ctx);

}  // namespace corvane
