/*
 * Holds a run's fixed result and collects, under one mutex, what becomes of the files made from
 * it. The setters fill in ids, paths and failures as they come, and record() merges a snapshot of
 * them into a copy of the result.
 */
#include "app/results/published_run.h"

#include "app/results/history.h"

namespace corvane {

namespace {

const char* output_key(PublishedRun::Output output) {
  switch (output) {
    case PublishedRun::Output::history: return "history";
    case PublishedRun::Output::csv: return "csv";
    case PublishedRun::Output::report: return "report";
  }
  return "";
}

}  // namespace

Record PublishedRun::record() const {
  // Copied before locking: result_ is const, so only the members below it need the mutex.
  Record out = result_;
  std::lock_guard hold(mutex_);
  // The id always comes first: the finalization names the CSV and the image by it.
  if (hist_id_) out["hist_id"] = *hist_id_;
  if (csv_path_) out["csv_path"] = *csv_path_;
  if (report_png_) out["report_png"] = *report_png_;
  if (!failures_.empty()) {
    Record errors = Record::object();
    for (const auto& [output, message] : failures_) errors[output_key(output)] = message;
    out["save_errors"] = std::move(errors);
  }
  return out;
}

std::string PublishedRun::entry_id(std::time_t now) {
  std::lock_guard hold(mutex_);
  if (hist_id_) return *hist_id_;
  // Kept from the first call, so a later call with another `now` gets the same id. If entry_id_for
  // throws, entry_id_ stays empty and the next call tries again.
  if (!entry_id_) entry_id_ = entry_id_for(result_, now);
  return *entry_id_;
}

std::optional<std::string> PublishedRun::hist_id() const {
  std::lock_guard hold(mutex_);
  return hist_id_;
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

void PublishedRun::set_failure(Output output, const std::string& message) {
  std::lock_guard hold(mutex_);
  // One message per output: a newer failure replaces the older one.
  failures_[output] = message;
}

void PublishedRun::clear_failure(Output output) {
  std::lock_guard hold(mutex_);
  failures_.erase(output);
}

}  // namespace corvane
