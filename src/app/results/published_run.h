// A finished run as it was published: its result record, which nothing changes once the run
// has ended, and the files made from it afterwards (history entry, CSV, report image), kept
// beside it as they come, with the writes that failed.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/record.h"
#include "core/frame_timeline.h"

namespace corvane {

class PublishedRun {
 public:
  // The files made from a run; a failed write of one is told beside the result.
  enum class Output { history, csv, report };

  // `frames`: every frame of the run, for its frame-time chart (none in quick mode).
  explicit PublishedRun(Record result, std::shared_ptr<const RunFrames> frames = nullptr)
      : result_(std::move(result)), frames_(std::move(frames)) {}
  PublishedRun(const PublishedRun&) = delete;
  PublishedRun& operator=(const PublishedRun&) = delete;

  const Record& result() const { return result_; }
  const std::shared_ptr<const RunFrames>& frames() const { return frames_; }

  // The result with the files known so far after it: hist_id, csv_path, report_png, and
  // save_errors ({history, csv, report}: why that write failed) when one failed.
  Record record() const;

  // The id that names the run's files: the history entry's once saved, else one taken from
  // the result or from `now` at the first call and kept, so that all files agree.
  std::string entry_id(std::time_t now);
  // The id of the history entry, once one was written.
  std::optional<std::string> hist_id() const;

  void set_hist_id(const std::string& hid);
  void set_csv_path(const std::string& path);
  void set_report_png(const std::string& path);
  void set_failure(Output output, const std::string& message);
  void clear_failure(Output output);

 private:
  const Record result_;
  const std::shared_ptr<const RunFrames> frames_;
  mutable std::mutex mutex_;  // guards the members below, set by the history save and the finalization
  std::optional<std::string> entry_id_;
  std::optional<std::string> hist_id_;
  std::optional<std::string> csv_path_;
  std::optional<std::string> report_png_;
  std::map<Output, std::string> failures_;
};

}  // namespace corvane
