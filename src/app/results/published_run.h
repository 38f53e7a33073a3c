// A finished run as it was published: its result record, which nothing changes once the run
// has ended, and the files made from it afterwards (history entry, CSV, report image), kept
// beside it as they come.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/record.h"

namespace corvane {

class PublishedRun {
 public:
  explicit PublishedRun(Record result) : result_(std::move(result)) {}
  PublishedRun(const PublishedRun&) = delete;
  PublishedRun& operator=(const PublishedRun&) = delete;

  const Record& result() const { return result_; }

  // The result with the files known so far after it: hist_id, csv_path, report_png.
  Record record() const;

  void set_hist_id(const std::string& hid);
  void set_csv_path(const std::string& path);
  void set_report_png(const std::string& path);

 private:
  const Record result_;
  mutable std::mutex mutex_;  // guards the three below, set by the history save and the finalization
  std::optional<std::string> hist_id_;
  std::optional<std::string> csv_path_;
  std::optional<std::string> report_png_;
};

}  // namespace corvane
