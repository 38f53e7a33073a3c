#include "app/cli.h"

#include <chrono>
#include <string>
#include <thread>

#include "app/engine.h"

namespace corvane {

namespace {

void print(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

// elapsed as the status holds it: 0 before the run's first update, then one decimal.
std::string elapsed_text(const Record& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return num_text(v.get<double>());
  return "0";
}

std::string text_of(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

int run_cli_with(Engine& engine, const Options& options, std::FILE* out, double poll_s) {
  const Record list = engine.devices();
  if (list.empty()) {
    print(out, "没有设备\n");
    return 1;
  }
  const std::string serial = text_of(list[0]["serial"]);
  const Record info = engine.connect(serial);
  print(out, "连接: " + serial + " " + record_text(info) + "\n");
  int seconds = options.seconds;
  if (seconds <= 0) {
    seconds = 30;
    print(out, "CLI 模式不支持手动停止，改用 30 秒\n");
  }
  std::fflush(out);
  engine.start_benchmark(seconds, !options.no_perfetto);
  Record st;
  for (;;) {
    st = engine.status();
    print(out, "\r" + text_of(st["phase"]) + " " + std::to_string(st["progress"].get<int>()) + "% " +
                   elapsed_text(st["elapsed"]) + "s");
    std::fflush(out);
    if (!st["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_s));
  }
  print(out, "\n");
  const std::string error = text_of(st["error"]);
  if (!error.empty()) {
    print(out, "错误: " + error + "\n");
    return 1;
  }
  const Record res = engine.get_result();
  if (res.is_null()) {
    print(out, "错误: 没有结果\n");
    return 1;
  }
  print(out, json_indented(res["stats"]) + "\n");
  if (options.csv && !options.csv->empty()) print(out, record_text(engine.export_csv(*options.csv)) + "\n");
  if (options.report) print(out, record_text(engine.render_report(true)) + "\n");
  std::fflush(out);
  return 0;
}

int run_cli(const Options& options) {
  Engine engine;
  return run_cli_with(engine, options, stdout);
}

}  // namespace corvane
