#include "app/results/finalize.h"

#include <cmath>
#include <stdexcept>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/report.h"

namespace corvane {
namespace {

std::time_t now() { return static_cast<std::time_t>(std::floor(wall_seconds())); }

std::pair<bool, std::string> take_screenshot(const ReportContext& ctx, const fs::path& html, const fs::path& png) {
  return ctx.screenshot ? ctx.screenshot(html, png) : screenshot(html, png);
}

// A page of its own for every report, created owner-only under a name nobody chose before.
fs::path page_path(const std::string& hid) { return create_temp_file("corvane_report_" + hid + "_", ".html"); }
fs::path desktop_png(const std::string& hid) { return desktop_dir() / text_path("FPSReport_" + hid + ".png"); }

// A copy that may fail without consequence.
void copy_passing_over(const fs::path& from, const fs::path& to) {
  try {
    copy_file_atomic(from, to);
  } catch (const std::exception&) {
  }
}

}  // namespace

Record render_report(const std::shared_ptr<PublishedRun>& run, ReportContext& ctx, bool include_low1) {
  std::lock_guard job(ctx.report_lock);
  const Record snapshot = run ? run->record() : Record();
  if (!snapshot.is_object()) return Record{{"ok", false}, {"error", "没有结果"}};

  const Record device = ctx.device ? ctx.device() : Record::object();
  const std::string hid = entry_id_for(snapshot, now());
  const fs::path html = build_html(snapshot, device, page_path(hid), include_low1);
  const fs::path png = desktop_png(hid);
  const auto [ok, msg] = take_screenshot(ctx, html, png);
  log(std::string("report screenshot: ok=") + log_bool(ok) + " msg=" + msg + " path=" + path_text(png));
  if (!ok) return Record{{"ok", false}, {"error", msg}};

  copy_passing_over(png, ctx.ui_dir / "report.png");
  ctx.history.save(*run, ctx.device, png);
  return Record{{"ok", true},
                {"path", path_text(png)},
                {"url", "/report.png?v=" + std::to_string(static_cast<long long>(now()))},
                {"id", hid}};
}

void finalize(PublishedRun& run, ReportContext& ctx) {
  using Output = PublishedRun::Output;
  try {
    const std::string hid = run.entry_id(now());
    // The CSV first, so that it exists even when the image takes long or fails. A history
    // folder that cannot be made fails the CSV's write, which says so.
    std::error_code ec;
    fs::create_directories(ctx.history.dir(), ec);
    const fs::path csv = fs::absolute(ctx.history.csv_path(hid));
    const Record reply = ctx.export_csv ? ctx.export_csv(path_text(csv))
                                        : Record{{"ok", false}, {"error", "没有结果"}};
    log("auto csv: " + record_text(reply));
    if (reply.value("ok", false)) {
      run.set_csv_path(path_text(csv));
      copy_passing_over(csv, desktop_dir() / text_path("FPSReport_" + hid + ".csv"));
    } else {
      run.set_failure(Output::csv, "CSV 保存失败：" + reply.value("error", std::string()));
    }

    std::lock_guard job(ctx.report_lock);
    const Record device = ctx.device ? ctx.device() : Record::object();
    const fs::path html = build_html(run.record(), device, page_path(hid), false);
    const fs::path png = desktop_png(hid);
    const auto [ok, msg] = take_screenshot(ctx, html, png);
    log(std::string("auto report: ok=") + log_bool(ok) + " msg=" + msg);
    if (!ok) {
      run.set_failure(Output::report, "报告图保存失败：" + msg);
      return;
    }

    run.set_report_png(path_text(png));
    // The entry gets the image and is saved again; one deleted meanwhile stays deleted.
    if (!ctx.history.save(run, ctx.device, png)) return;
    copy_passing_over(png, ctx.ui_dir / "report.png");
  } catch (const std::exception& e) {
    log(std::string("finalize failed: ") + e.what());
    run.set_failure(Output::report, std::string("报告图保存失败：") + e.what());
  }
}

}  // namespace corvane
