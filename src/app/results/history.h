// The run history: one JSON record per finished run in ~/.corvane/history, with the
// run's report image and CSV beside it, all named by the entry id.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/results/published_run.h"
#include "base/record.h"

namespace corvane {

namespace fs = std::filesystem;

// <home>/.corvane/history, taken from the home directory at the time of the call.
fs::path history_dir();

// True when `hid` can name a file of the history folder: not empty, and without a slash,
// a backslash, a colon or a NUL, so that no id reaches outside the folder.
bool valid_history_id(const std::string& hid);

// Local time as an entry id, "%Y%m%d_%H%M%S".
std::string history_id_at(std::time_t when);

// The entry id a result already carries (`hist_id`), else the id of `now`. Throws
// "无效的记录编号" for a `hist_id` that is not a text or cannot name a history file.
std::string entry_id_for(const Record& result, std::time_t now);

class HistoryStore {
 public:
  // Reads the targeted phone: {"model": ..., "android": ...}, empty texts when it does not answer.
  using DeviceReader = std::function<Record()>;
  // Shows a folder in the desktop's file browser; answers an error text, empty on success.
  using FolderOpener = std::function<std::string(const fs::path&)>;

  explicit HistoryStore(fs::path dir = history_dir());

  const fs::path& dir() const { return dir_; }
  fs::path json_path(const std::string& hid) const;
  fs::path png_path(const std::string& hid) const;
  fs::path csv_path(const std::string& hid) const;
  fs::path frames_path(const std::string& hid) const;  // every frame of the run (frame_file.h)

  // save_history: the run's record (and `png` as its image) into the entry of the run's id,
  // which the run claims as its hist_id once the record is written; a later save goes to the
  // same entry and never re-creates one deleted since. Answers the id, or nothing when nothing
  // was saved (an empty result, a deleted entry, or a failure, which is logged and kept
  // beside the run).
  std::optional<std::string> save(PublishedRun& run, const DeviceReader& device,
                                  const std::optional<fs::path>& png = std::nullopt);

  // history_list: HistoryItems, newest first. Only regular files are read (a FIFO never holds
  // the list up); an entry that is not a JSON object within the size and depth limits is
  // skipped with a log line.
  Record list() const;
  Record image(const std::string& hid) const;   // history_image: Reply with a data URL
  Record record(const std::string& hid) const;  // history_record: Reply with the stored record as data
  // history_delete: Reply {ok: true}, or {ok: false, message: "记录不存在"} for an id without
  // a record. Every file of the entry goes (record, image, CSV, frames).
  Record remove(const std::string& hid) const;
  Record open_folder() const;                   // history_folder: Reply with the path

  // Seam for tests: the file browser.
  void set_opener(FolderOpener opener) { opener_ = std::move(opener); }

 private:
  fs::path dir_;
  FolderOpener opener_;
};

// The desktop shell's open action on a folder (Windows: the shell's "open"; macOS: open;
// elsewhere: xdg-open). Answers an error text, empty on success.
std::string open_in_file_browser(const fs::path& folder);

// Standard Base64 (RFC 4648 alphabet, padded, no line breaks).
std::string base64_encode(const std::string& bytes);

}  // namespace corvane
