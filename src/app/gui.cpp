#include "app/gui.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/api.h"
#include "app/engine.h"
#include "app/gui_server.h"
#include "base/log.h"

namespace corvane {
namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

#ifndef _WIN32
std::optional<std::string> on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const auto candidate = fs::path(std::string(dir)) / name;
      std::error_code ec;
      if (is_file(candidate) && (fs::status(candidate, ec).permissions() & fs::perms::owner_exec) != fs::perms::none)
        return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> window_browser() {
  if (const char* chosen = std::getenv("CORVANE_BROWSER"); chosen && *chosen) {
    if (std::string_view(chosen) == "none") return std::nullopt;
    return std::string(chosen);
  }
#ifdef _WIN32
  std::vector<fs::path> candidates{
      R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
      R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
  };
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    candidates.push_back(fs::path(local) / "Google" / "Chrome" / "Application" / "chrome.exe");
  for (const auto& c : candidates)
    if (is_file(c)) return c.string();
#else
#ifdef __APPLE__
  for (const char* c : {"/Applications/Chromium.app/Contents/MacOS/Chromium",
                        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"})
    if (is_file(c)) return std::string(c);
#endif
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"})
    if (auto found = on_search_path(name)) return found;
#endif
  return std::nullopt;
}

std::vector<std::string> window_args(const std::string& address, const fs::path& profile) {
  return {
      "--app=" + address,
      "--user-data-dir=" + profile.string(),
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
  auto* server = new PageServer(ui, {}, secret);
  server->start();

  // 4. The engine (which starts the adb server) and the script API on it.
  auto* engine = new Engine();
  auto* api = new Api(*engine);
  server->set_api(api_table(*api));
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
  std::printf("Corvane 页面：%s\n", address.c_str());
  const char* chosen = std::getenv("CORVANE_BROWSER");
  const bool no_window = chosen && std::string_view(chosen) == "none";
  if (!no_window) {
    std::printf("没有找到 Edge、Chrome 或 Chromium，已尝试用默认浏览器打开上面的地址。\n");
    if (!open_in_default_browser(address)) std::printf("无法打开默认浏览器，请手动打开上面的地址。\n");
  }
  std::printf("按 Ctrl+C 退出。\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace corvane
