#include "app/cli.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/engine/engine.h"
#include "app/results/compare.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/environment.h"
#include "base/paths.h"
#include "core/run_warnings.h"

namespace corvane {

namespace {

void print(std::FILE* out, const std::string& text) { console_print(out, text); }

// Ctrl+C during a run: the run's phone commands are cut before the program ends, so that no
// adb child (each in a process group of its own) outlives it.
std::atomic<bool> g_interrupted{false};
extern "C" void note_interrupt(int) { g_interrupted = true; }

// elapsed as the status holds it: 0 before the run's first update, then one decimal.
std::string elapsed_text(const std::optional<double>& elapsed_s) { return elapsed_s ? num_text(*elapsed_s) : "0"; }

std::string text_of(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The phone asked for: --serial, else ANDROID_SERIAL as adb itself honours it; empty for none.
std::string wanted_serial(const Options& options) {
  if (options.serial) return *options.serial;
  return env_text("ANDROID_SERIAL");
}

// Why a listed phone cannot be measured, in the words a tester acts on; empty when it is ready.
std::string not_ready_text(const std::string& serial, const std::string& state) {
  if (state == "device") return {};
  if (state == "unauthorized") return fmt::format("手机 {} 未授权调试：请在手机上点“允许 USB 调试”后重试", serial);
  if (state == "offline") return fmt::format("手机 {} 已离线：请重新插拔数据线或重新连接后重试", serial);
  return fmt::format("手机 {} 未就绪（{}）", serial, state);
}

// A console mode's failure: its line, then with --json the error as the one line a script
// reads. Answers the exit status.
int fail_with(std::FILE* out, const Options& options, const std::string& line, const std::string& error) {
  print(out, line + "\n");
  if (options.json) print(out, json_line(Record{{"error", error}}) + "\n");
  std::fflush(out);
  return 1;
}

// The history id of a run that started at `started` and was cut short but kept.
std::optional<std::string> interrupted_entry(const Record& result, double started) {
  const Record* finished = record_key(result, "finished_at");
  const Record* id = record_key(result, "hist_id");
  if (!record_key(result, "interrupted") || !id || !finished || !finished->is_number() ||
      finished->get<double>() < started)
    return std::nullopt;
  return text_of(*id);
}

// Lines typed during a run, each naming the scene that begins when it is entered. Reading
// blocks, so a thread of its own waits for them; the run's loop hands them to the engine, so
// that the thread never touches the engine and may outlive it.
class TypedScenes {
 public:
  explicit TypedScenes(std::FILE* in) {
    if (!in) return;
    std::thread([state = state_, in] {
      while (auto line = console_read_line(in)) {
        std::lock_guard hold(state->mutex);
        state->lines.push_back(std::move(*line));
        state->arrived.notify_one();
      }
    }).detach();
  }

  // The lines typed so far, waiting up to `wait_s` for one.
  std::vector<std::string> take(double wait_s) {
    std::unique_lock hold(state_->mutex);
    state_->arrived.wait_for(hold, std::chrono::duration<double>(wait_s), [&] { return !state_->lines.empty(); });
    return std::exchange(state_->lines, {});
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string figure_text(const Record& rec, const char* key) {
  const Record* v = record_key(rec, key);
  if (v && v->is_number_integer()) return std::to_string(v->get<long long>());
  return v && v->is_number() ? num_text(v->get<double>()) : "-";
}

// One line per marked scene after the run's statistics.
void print_scenes(std::FILE* out, const Record& result) {
  const Record* scenes = record_key(result, "scenes");
  if (!scenes || !scenes->is_array()) return;
  for (const auto& scene : *scenes) {
    const Record none = Record::object();
    const Record* stats = record_key(scene, "stats");
    const Record* figures = record_key(scene, "figures");
    print(out, fmt::format("场景 {}（{}–{} s）：平均帧率 {} fps，1% Low {} fps，卡顿 {} 次，平均功耗 {} W\n",
                           text_of(scene.value("label", Record())), figure_text(scene, "from_s"),
                           figure_text(scene, "to_s"), figure_text(stats ? *stats : none, "avg_fps"),
                           figure_text(stats ? *stats : none, "low_1pct_fps"), figure_text(stats ? *stats : none, "app_jank"),
                           figure_text(figures ? *figures : none, "avg_power_w")));
  }
}

}  // namespace

int run_cli_with(Engine& engine, const Options& options, std::FILE* out, double poll_s, std::FILE* scenes_in) {
  // With --json the run ends with one line that a script reads: the result, or the error.
  const auto fail = [&](const std::string& line, const std::string& error) {
    return fail_with(out, options, line, error);
  };
  const Record list = engine.devices();
  if (list.empty()) {
    const std::string none = engine.adb().missing() ? ADB_MISSING : "没有设备";
    return fail(none, none);
  }
  const std::string wanted = wanted_serial(options);
  const Record* chosen = &list[0];
  if (!wanted.empty()) {
    chosen = nullptr;
    for (const auto& entry : list)
      if (text_of(entry["serial"]) == wanted) chosen = &entry;
    if (!chosen) {
      const std::string error = fmt::format("找不到手机 {}：adb devices 未列出它", wanted);
      return fail("错误: " + error, error);
    }
  }
  const std::string serial = text_of((*chosen)["serial"]);
  if (const std::string error = not_ready_text(serial, text_of((*chosen)["state"])); !error.empty())
    return fail("错误: " + error, error);
  const Record info = engine.connect(serial);
  print(out, "连接: " + serial + " " + record_text(info) + "\n");
  int seconds = options.seconds;
  if (seconds <= 0) {
    seconds = 30;
    print(out, "CLI 模式不支持手动停止，改用 30 秒\n");
  }
  if (scenes_in && console_is_terminal(scenes_in))
    print(out, "测试中输入场景名称并回车，即从此刻起标记一个新场景（如 加载、战斗）\n");
  std::fflush(out);
  const double started = wall_seconds();
  engine.start_benchmark(seconds, !options.no_perfetto);
  TypedScenes typed(scenes_in);
  RunStatus st;
  for (;;) {
    st = engine.status();
    print(out, "\r" + st.phase + " " + std::to_string(st.progress) + "% " + elapsed_text(st.elapsed_s) + "s");
    std::fflush(out);
    if (!st.running) break;
    if (g_interrupted) {
      engine.cut_run_for_exit();
      print(out, "\n已中断\n");
      std::fflush(out);
      return 130;
    }
    for (const auto& line : typed.take(poll_s)) {
      const Record reply = engine.mark(line);
      print(out, "\n" + (reply.value("ok", false)
                             ? fmt::format("已标记场景：{}（第 {} 秒）", text_of(reply["label"]), figure_text(reply, "at_s"))
                             : text_of(reply.value("message", Record()))) + "\n");
    }
  }
  print(out, "\n");
  const std::string error = st.error.value_or("");
  if (!error.empty()) {
    if (const auto kept = interrupted_entry(engine.get_result(), started))
      print(out, "中断前的数据已存入历史记录：" + *kept + "\n");
    return fail("错误: " + error, error);
  }
  const Record res = engine.get_result();
  if (res.is_null()) return fail("错误: 没有结果", "没有结果");
  print(out, json_indented(res["stats"]) + "\n");
  print_scenes(out, res);
  for (const auto& warning : run_warnings(res)) print(out, "警告: " + warning + "\n");
  if (const Record* unsaved = record_key(res, "save_errors"))
    for (const auto& message : *unsaved) print(out, "警告: " + text_of(message) + "\n");
  if (options.csv && !options.csv->empty()) print(out, record_text(engine.export_csv(*options.csv)) + "\n");
  if (options.report) print(out, record_text(engine.render_report(true)) + "\n");
  if (options.json) print(out, json_line(res) + "\n");
  std::fflush(out);
  return 0;
}

int run_compare(const Options& options) {
  const HistoryStore history;
  const Record reply = compare_entries(history, options.compare->first, options.compare->second);
  if (!reply.value("ok", false)) {
    const std::string error = reply.value("error", std::string());
    return fail_with(stdout, options, "错误: " + error, error);
  }
  print(stdout, comparison_text(reply["data"]));
  if (options.json) print(stdout, json_line(reply["data"]) + "\n");
  return 0;
}

int run_cli(const Options& options) {
  std::signal(SIGINT, note_interrupt);
  Engine engine;
  return run_cli_with(engine, options, stdout, 0.5, stdin);
}

}  // namespace corvane
