// The desktop mode: the page server, the engine with its script API, and the window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"

namespace corvane {

// Opens the window on the page and returns when the user closes it (exit status 0).
// Throws when the server cannot be bound.
int run_gui();

// The window's initial size in pixels. The browser has no minimum-size setting; the page
// keeps its layout at 900 by 640 and scrolls below that.
inline constexpr int WINDOW_WIDTH = 1180;
inline constexpr int WINDOW_HEIGHT = 800;

// The browser that shows the window: the environment's CORVANE_BROWSER when set (a path,
// or "none" for no window at all), else the first of browser_candidates (base/browser.h),
// the same browser that photographs the report. Nothing when none is found.
std::optional<std::string> window_browser();

// The browser's arguments: an app-mode window (no tabs, no address bar) on `address`, of
// the initial size, with a profile folder of its own so that it runs as a process of its
// own that ends when the window closes.
std::vector<std::string> window_args(const std::string& address, const fs::path& profile);

// Runs the browser and waits until it ends. Ctrl+C or a termination request to this
// program closes the window too. Returns the browser's exit status; throws when it cannot
// be started.
int run_window(const std::string& browser, const std::vector<std::string>& args);

// Without a window: returns when Ctrl+C or a termination request reaches this program.
void wait_for_exit_request();

// Asks the desktop to open `address` with its default browser; false when that failed.
bool open_in_default_browser(const std::string& address);

}  // namespace corvane
