// The bridge to the phone: runs the adb tool once per command against one target phone,
// lists the attached phones, reads the shown device properties and the display's refresh
// rates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "base/record.h"

namespace corvane {

inline constexpr const char* TOO_LARGE = "手机返回的数据过大";
inline constexpr const char* CANCELLED = "cancelled";

// What a phone command gave, with the process runner's status. A command that ran has its
// exit code and, when that is 0, its standard output as `text`; otherwise `text` is the
// reason it failed (standard error, or standard output when that is blank). A command that
// timed out, passed its size limit (and was ended there), was cancelled or whose tool is
// missing has exit code -1 and says so in `text`: "timeout", TOO_LARGE, CANCELLED,
// "adb not found: <tool>".
struct CommandResult {
  ProcessResult::Status status = ProcessResult::Status::exited;
  int exit_code = 0;
  std::string text;

  bool ok() const { return status == ProcessResult::Status::exited && exit_code == 0; }
  bool operator==(const CommandResult&) const = default;
};

// Reply size limits: a full SurfaceFlinger dump is the largest answer a phone gives; every
// other command answers in far less than REPLY_LIMIT.
inline constexpr size_t REPLY_LIMIT = 1u << 20;
inline constexpr size_t FULL_DUMP_LIMIT = 64u << 20;

// What the user sees when the tool cannot be started, on the console and on the page.
inline constexpr const char* ADB_MISSING =
    "未找到 adb：请安装 Android SDK Platform-Tools，并把 adb 所在文件夹加入 PATH（或放到 assets/adb/）";

// The tool: assets/adb/adb(.exe) of the resource directory, else adb on the search path,
// else the one in an Android SDK's platform-tools folder (ANDROID_HOME, ANDROID_SDK_ROOT or
// Android Studio's default SDK folder); plain "adb" when none exists.
fs::path adb_path();

// One attached phone as `adb devices -l` lists it.
struct DeviceEntry {
  std::string serial;
  std::string state;      // device, offline, unauthorized, ... as the tool prints it
  std::string model;      // listed properties, empty when missing
  std::string device;
  std::string transport;  // the transport_id property
  Record record() const;  // keys serial, state, model, device, transport
  bool operator==(const DeviceEntry&) const = default;
};

// Parsers of the tool's and the phone's answers; pure, never throwing.
// The device list of `adb devices -l` (heading line first). A serial may hold blanks
// (wireless-debugging service names): the state is found as one of the tool's state words.
std::vector<DeviceEntry> parse_devices(std::string_view text);
// The first refresh-rate pattern found in a display or SurfaceFlinger mode line decides:
// vsyncRate=, then peakRefreshRate=, then fps=, then refreshRate=. Absent when none occurs,
// when its value is not a number or when it lies outside 30..300 Hz.
std::optional<double> parse_active_refresh(std::string_view text);
// The display's rate together with the phone's clock when it was read.
struct ClockedRefresh {
  std::int64_t phone_ns = 0;  // boot clock: the clock of a Perfetto trace's frame times
  double hz = 0;
  bool operator==(const ClockedRefresh&) const = default;
};
// The phone's /proc/uptime line followed by its display-mode line (as parse_active_refresh
// reads it); absent when either does not read.
std::optional<ClockedRefresh> parse_clocked_refresh(std::string_view text);
// The first number within 30..300 among the pieces of the text split at blanks, commas and
// equals signs.
std::optional<double> parse_peak_pieces(std::string_view text);
// The number after the first "fps=" (no range test).
std::optional<double> parse_fps_value(std::string_view text);

// The reason, in the user's words, when a failed command's text is adb saying that the target
// phone is gone: no longer listed, offline, unauthorized, or no phone at all. Absent for any
// other text, the phone's own failures included.
std::optional<std::string> phone_gone_reason(std::string_view failure_text);

// Quotes a text for the phone's POSIX shell so that it arrives as one unchanged argument.
std::string shell_quote(std::string_view text);

class Adb {
 public:
  // Uses `tool` instead of adb_path() when given (tests); starts the tool's server.
  explicit Adb(std::string tool = {});
  // Another bridge on the same tool, fixed on `serial` for its whole life (the server is
  // already running). Its refresh caches start empty: they belong to that phone. Every
  // command it runs is ended when `cancel` is set (it must outlive the bridge).
  std::unique_ptr<Adb> bound_to(std::string serial, const Event* cancel = nullptr) const;

  // `limit` bounds standard output and standard error alike.
  CommandResult run(const std::vector<std::string>& args, double timeout_s = 20, size_t limit = REPLY_LIMIT) const;
  CommandResult shell(const std::string& command_line, double timeout_s = 20, size_t limit = REPLY_LIMIT) const;
  // Trimmed text of a successful shell command; empty text on any failure.
  std::string out(const std::string& command_line, double timeout_s = 20, size_t limit = REPLY_LIMIT) const;

  // The target phone; empty means none (the tool then picks by its own rules).
  std::string serial() const;
  void set_serial(std::string serial);
  const std::string& tool() const { return adb_; }
  // True once this bridge's cancel is set: its commands end at once.
  bool cancelled() const { return cancel_ && cancel_->is_set(); }
  // True when the last command could not start the tool because it does not exist.
  bool missing() const { return missing_; }
  // Why the phone is gone, when the last command that reached adb found it gone; a command
  // that reached the phone clears it.
  std::optional<std::string> gone() const;

  std::vector<DeviceEntry> devices() const;
  std::string model() const;
  std::string android_version() const;
  int sdk() const;  // 0 when unknown
  // The display's current refresh rate in Hz (cached 3 s), and its highest (cached 60 s).
  double active_refresh();
  double peak_refresh();
  // The display's rate now, uncached, with the phone's clock: one command for a run that
  // watches the rate while it gathers.
  std::optional<ClockedRefresh> clocked_refresh() const;

 private:
  struct NoServerStart {};
  Adb(std::string tool, NoServerStart);
  void start_server() const;
  void note_gone(std::optional<std::string> reason) const;

  struct Cached {
    double value = 0;  // 0: nothing stored
    double ts = 0;
  };
  std::optional<double> cached(const Cached& cache, double max_age) const;
  void store(Cached& cache, double value);

  std::string adb_;
  const Event* cancel_ = nullptr;
  mutable std::atomic<bool> missing_{false};
  mutable std::mutex gone_mutex_;
  mutable std::optional<std::string> gone_;
  mutable std::mutex serial_mutex_;
  std::string serial_;
  mutable std::mutex cache_mutex_;
  Cached act_;
  Cached peak_;
};

}  // namespace corvane
