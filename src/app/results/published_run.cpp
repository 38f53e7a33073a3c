#include "app/results/published_run.h"

namespace corvane {

Record PublishedRun::record() const {
  Record out = result_;
  std::lock_guard hold(mutex_);
  // The id always comes first: the finalization names the CSV and the image by it.
  if (hist_id_) out["hist_id"] = *hist_id_;
  if (csv_path_) out["csv_path"] = *csv_path_;
  if (report_png_) out["report_png"] = *report_png_;
  return out;
}

void PublishedRun::set_hist_id(const std::string& hid) {
  std::lock_guard hold(mutex_);
  hist_id_ = hid;
}

void PublishedRun::set_csv_path(const std::string& path) {
  std::lock_guard hold(mutex_);
  csv_path_ = path;
}

void PublishedRun::set_report_png(const std::string& path) {
  std::lock_guard hold(mutex_);
  report_png_ = path;
}

}  // namespace corvane
