// The report: a fixed 1200x900 dashboard page of one run with inline SVG charts, and its
// screenshot by a headless Chromium-family browser.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/browser.h"
#include "base/record.h"

namespace corvane {

namespace fs = std::filesystem;

// Palette.
inline constexpr const char* BG = "#0f1115";
inline constexpr const char* PANEL = "#171a21";
inline constexpr const char* LINE = "#262b36";
inline constexpr const char* TEXT = "#e6e8ec";
inline constexpr const char* MUTED = "#8b93a7";
inline constexpr const char* ACCENT = "#4c8dff";
inline constexpr const char* ORANGE = "#f5a623";
inline constexpr const char* RED = "#ff5c5c";
inline constexpr const char* CORE_COLORS[8] = {"#4c8dff", "#3ddc97", "#f5a623", "#ff5c5c",
                                               "#b37feb", "#36cfc9", "#ffd666", "#ff85c0"};

using ChartPoints = std::vector<std::pair<double, double>>;

// The time range, in seconds, that all charts of one report share.
struct TimeAxis {
  double x0, x1;
};

// Text with &, <, > and " escaped for HTML.
std::string html_escape(const std::string& text);

// A key-figure card.
std::string kpi(const std::string& label, const std::string& value, const std::string& unit = "");

// Single-series chart over time in seconds, or the empty-chart block when there are no points.
// `refresh`: (from second, rate) levels drawn dashed and labelled "<rate>Hz". `time`: the range
// shared with the other charts; the points' own range without it.
std::string svg_chart(const ChartPoints& points, int w, int h, const std::string& color, const std::string& unit,
                 std::optional<double> y_min = std::nullopt, std::optional<double> y_max = std::nullopt,
                 const ChartPoints& refresh = {}, std::optional<TimeAxis> time = std::nullopt);

// Multi-series chart (one line per (label, points)), or the empty-chart block.
std::string svg_multi_chart(const std::vector<std::pair<std::string, ChartPoints>>& series, int w, int h,
                       const std::string& unit, std::optional<double> y_max = std::nullopt,
                       std::optional<TimeAxis> time = std::nullopt);

// The page's text for a result (RunResult) and a device ({model, android}); `now` is the
// time shown in the head line.
std::string report_html(const Record& result, const Record& device, bool include_low1, std::time_t now);

// build_html: writes the page to `out_path` (UTF-8, replacing any file as a whole) and returns the
// path. A failure to write throws std::system_error.
fs::path build_html(const Record& result, const Record& device, const fs::path& out_path,
                    bool include_low1 = true);

struct ScreenshotOptions {
  std::vector<fs::path> candidates = browser_candidates();
  double timeout_s = 60;  // per attempt
};

// screenshot: the page at `html_path` photographed into `png_path`, which is replaced as a
// whole by a picture of more than 5000 bytes and otherwise left as it was. Answers (true,
// png_path) or (false, the reason).
std::pair<bool, std::string> screenshot(const fs::path& html_path, const fs::path& png_path,
                                        int width = 1200, int height = 900,
                                        const ScreenshotOptions& options = {});

// The file:/// address of a local page ("file:///C:/Users/a/r.html", "file:///tmp/r.html").
std::string file_url(const fs::path& path);

}  // namespace corvane
