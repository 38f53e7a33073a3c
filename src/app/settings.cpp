#include "app/settings.h"

#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane {
namespace {

std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

// Far more than the four keys ever take; a larger file is not a settings document.
constexpr size_t MAX_SETTINGS_BYTES = 1u << 20;

// Set when a broken settings file was put aside, until the page has been told.
std::string& pending_notice() {
  static std::string notice;
  return notice;
}

// Keeps a settings file that is not a JSON object beside it as .corvane.json.broken-<time>,
// so that the next save cannot destroy what the user may want back, and says so.
void set_aside(const fs::path& cfg) {
  auto kept = cfg;
  kept += ".broken-" + local_time("%Y%m%d_%H%M%S");
  std::error_code ec;
  fs::rename(cfg, kept, ec);
  const std::string where = ec ? "（无法另存：" + ec.message() + "）" : "，已另存为 " + path_text(kept);
  pending_notice() = "设置文件 " + path_text(cfg) + " 已损坏" + where + "，现使用默认设置";
  log("settings: " + pending_notice());
}

Settings load_unlocked() {
  const auto cfg = settings_path();
  const auto file = read_regular_file(cfg, MAX_SETTINGS_BYTES);
  if (file.status == FileRead::Status::ok || file.status == FileRead::Status::too_large) {
    if (auto doc = parse_json(file.bytes); doc && doc->is_object()) return std::move(*doc);
    set_aside(cfg);
  }
  return Settings::object();
}

bool save_unlocked(const Settings& settings) {
  try {
    write_file_atomic(settings_path(), json_line(settings));
    return true;
  } catch (const std::exception& e) {
    log(std::string("settings save failed: ") + e.what());
    return false;
  }
}

}  // namespace

fs::path settings_path() { return home_dir() / ".corvane.json"; }

Settings load_cfg() {
  std::lock_guard lock(settings_lock());
  return load_unlocked();
}

bool save_cfg(const Settings& settings) {
  std::lock_guard lock(settings_lock());
  return save_unlocked(settings);
}

std::string settings_unsaved_message() { return "设置未能保存：无法写入 " + path_text(settings_path()); }

std::string take_settings_notice() {
  std::lock_guard lock(settings_lock());
  return std::exchange(pending_notice(), {});
}

bool update_cfg(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_lock());
  auto doc = load_unlocked();
  change(doc);
  return save_unlocked(doc);
}

}  // namespace corvane
