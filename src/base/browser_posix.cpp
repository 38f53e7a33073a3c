/*
 * Lists fixed application bundles on macOS first, then whatever a search by program name finds, so
 * a bundle is preferred to a command.
 */
#include <system_error>

#include "base/browser.h"

namespace corvane {

std::vector<fs::path> browser_candidates() {
  std::vector<fs::path> found;
#ifdef __APPLE__
  for (const char* app : {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                          "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                          "/Applications/Chromium.app/Contents/MacOS/Chromium"}) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(app, ec)) found.emplace_back(app);
  }
#endif
  // Debian's chromium package first, then the other usual names.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"})
    if (auto path = find_on_search_path(name)) found.push_back(std::move(*path));
  return found;
}

}  // namespace corvane
