#include "app/window/gui.h"

#include <stdexcept>

#include "app/window/api.h"
#include "app/engine/engine.h"
#include "app/window/gui_server.h"
#include "app/results/page_output.h"
#include "base/browser.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/environment.h"
#include "base/log.h"

namespace corvane {

std::optional<std::string> window_browser() {
  const std::string chosen = env_text("CORVANE_BROWSER");
  if (chosen == "none") return std::nullopt;
  if (!chosen.empty()) return chosen;
  const auto found = browser_candidates();
  if (found.empty()) return std::nullopt;
  return path_text(found.front());
}

std::vector<std::string> window_args(const std::string& address, const fs::path& profile) {
  return {
      "--app=" + address,
      "--user-data-dir=" + path_text(profile),
      "--window-size=" + std::to_string(WINDOW_WIDTH) + "," + std::to_string(WINDOW_HEIGHT),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-features=Translate",
  };
}

int run_gui() {
  // 1-3. The page folder served on a free loopback port, from a background thread.
  const fs::path ui = base_dir() / "ui";
  const std::string secret = new_api_secret();
  // Neither the server nor the engine is ever destroyed: closing the window ends the
  // process at once, with calls, runs and finalization wherever they are.
  auto* server = new PageServer(ui, {}, secret, page_output_dir());
  server->start();

  // 4. The engine (which starts the adb server) and the script API on it.
  auto* engine = new Engine();
  server->set_api(api_table(*engine));
  log("window page on port " + std::to_string(server->port()));

  // 5-6. The window, until it is closed.
  const std::string address = server->page_address();
  if (const auto browser = window_browser()) {
    const fs::path profile = temp_dir() / ("corvane_window_" + new_api_secret().substr(0, 12));
    // Made here, owner-only, so that the browser never takes a folder or link someone planted.
    std::error_code made;
    if (!fs::create_directory(profile, made)) throw std::runtime_error("无法创建窗口配置文件夹 " + path_text(profile));
    fs::permissions(profile, fs::perms::owner_all, made);
    const auto args = window_args(address, profile);
    const double opened = mono_seconds();
    int code = 0;
    std::string failure;
    try {
      code = run_window(*browser, args);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The process ends right after: a run's adb children must not outlive it.
    engine->cut_run_for_exit();
    std::error_code ec;
    fs::remove_all(profile, ec);
    // A browser that could not show the window ends at once with an error status.
    if (failure.empty() && code != 0 && code < 128 && mono_seconds() - opened < 5)
      failure = *browser + " 退出，状态 " + std::to_string(code);
    if (!failure.empty())
      throw std::runtime_error("无法打开窗口（" + failure + "）；设置环境变量 CORVANE_BROWSER=none 可改用其他浏览器打开");
    log("window closed");
    return 0;
  }

  // No browser for a window: the address goes to the console and, unless the window was
  // switched off on purpose, to the desktop's default browser. Ctrl+C ends the program.
  console_print(stdout, "Corvane 页面：" + address + "\n");
  if (env_text("CORVANE_BROWSER") != "none") {
    console_print(stdout, "没有找到 Edge、Chrome 或 Chromium，已尝试用默认浏览器打开上面的地址。\n");
    if (!open_in_default_browser(address)) console_print(stdout, "无法打开默认浏览器，请手动打开上面的地址。\n");
  }
  console_print(stdout, "按 Ctrl+C 退出。\n");
  wait_for_exit_request();
  // As when the window closes: a run's adb children must not outlive the program.
  engine->cut_run_for_exit();
  log("exit requested");
  return 0;
}

}  // namespace corvane
