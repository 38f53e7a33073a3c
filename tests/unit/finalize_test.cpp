#include "app/results/finalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/results/csv_export.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "result_fixture.h"
#include "scratch.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::result_fixture;
using testing::write_file;

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

const Record DEVICE{{"model", "PJD110"}, {"android", "14"}};

// An engine in miniature: its lock, its current run, the history store and the report
// context wired the way the engine wires them, with a stand-in browser.
class Finalize : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Desktop");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "ui");
    history_ = std::make_unique<HistoryStore>();
    current_ = std::make_shared<PublishedRun>(result_fixture("steady_120hz.json"));
  }

  ReportContext context() {
    return ReportContext{
        report_lock_, *history_, [] { return DEVICE; },
        [this](const std::string& path) {
          Record snapshot;
          {
            std::lock_guard g(lock_);
            if (current_) snapshot = current_->record();
          }
          return export_csv(snapshot, [] { return Record{{"model", "PJD110"}}; }, path);
        },
        root_ / "ui",
        [this](const fs::path& html, const fs::path& png) { return shot(html, png); }};
  }

  std::pair<bool, std::string> shot(const fs::path& html, const fs::path& png) {
    const int active = ++active_;
    max_active_ = std::max(max_active_.load(), active);
    pages_.push_back(read_file(html));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --active_;
    if (!shot_ok_) return {false, "找不到 Edge/Chrome"};
    write_file(png, std::string(6000, 's'));
    return {true, png.string()};
  }

  std::string hid() const { return history_id_at(1736818212); }

  testing::ScratchDir scratch_{"corvane_final_test_"};
  const fs::path& root_ = scratch_.path();
  const fs::path home_ = root_ / "home";
  testing::ScopedUserFolders folders_{home_, root_ / "tmp"};
  std::mutex lock_, report_lock_;
  std::unique_ptr<HistoryStore> history_;
  std::shared_ptr<PublishedRun> current_;
  std::time_t now_ = 1736818212;
  ClockOverride clock_{{[this] { return static_cast<double>(now_); }, {}, {}}};
  bool shot_ok_ = true;
  std::atomic<int> active_{0}, max_active_{0};
  std::vector<std::string> pages_;
};

TEST_F(Finalize, WritesEverythingAndRecordsItInTheResult) {
  auto ctx = context();
  ASSERT_EQ(history_->save(*current_, ctx.device), hid());  // the run-end save
  finalize(*current_, ctx);

  const fs::path hist = home_ / ".corvane" / "history";
  const fs::path desk = home_ / "Desktop";
  const std::string id = hid();
  const auto keys = keys_of(current_->record());
  EXPECT_THAT(std::vector<std::string>(keys.end() - 3, keys.end()), ElementsAre("hist_id", "csv_path", "report_png"));
  EXPECT_EQ(current_->record()["hist_id"], id);
  EXPECT_EQ(current_->record()["csv_path"], (hist / (id + ".csv")).string());
  EXPECT_EQ(current_->record()["report_png"], (desk / ("FPSReport_" + id + ".png")).string());
  for (const fs::path& f : {hist / (id + ".json"), hist / (id + ".csv"), hist / (id + ".png"),
                            desk / ("FPSReport_" + id + ".csv"), desk / ("FPSReport_" + id + ".png"),
                            root_ / "ui" / "report.png"})
    EXPECT_TRUE(fs::exists(f)) << f;
  // The page is a file of its own in the temporary folder, owner-only where files have owners' bits.
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(root_ / "tmp"))
    if (entry.path().filename().string().rfind("corvane_report_" + id + "_", 0) == 0) pages.push_back(entry.path());
  ASSERT_EQ(pages.size(), 1u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(pages[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(read_file(desk / ("FPSReport_" + id + ".csv")), read_file(hist / (id + ".csv")));
  EXPECT_EQ(read_file(hist / (id + ".csv")).substr(0, 12), "\xEF\xBB\xBFPhoneName");
  EXPECT_EQ(read_file(root_ / "ui" / "report.png"), std::string(6000, 's'));
  // The finalization's page has no "1% Low" card: average, jank, temperature, power, length.
  ASSERT_EQ(pages_.size(), 1u);
  EXPECT_THAT(pages_[0], Not(HasSubstr("1% Low")));
  EXPECT_THAT(pages_[0], HasSubstr("repeat(5,1fr)"));
  // One entry, listed with its image.
  const Record items = history_->list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["has_png"], true);
  const std::string log_text = read_file(log_path());
  const Record csv_reply{{"ok", true}, {"path", path_text(hist / (id + ".csv"))}};
  EXPECT_THAT(log_text, HasSubstr("auto csv: " + record_text(csv_reply)));
  EXPECT_THAT(log_text, HasSubstr("auto report: ok=True msg=" + (desk / ("FPSReport_" + id + ".png")).string()));
}

TEST_F(Finalize, NoBrowserStillWritesTheCsv) {
  shot_ok_ = false;
  auto ctx = context();
  finalize(*current_, ctx);
  // No earlier save: the files are named by an id of now, and no history entry is claimed.
  EXPECT_FALSE(current_->record().contains("hist_id"));
  EXPECT_EQ(current_->record()["csv_path"],
            path_text(home_ / ".corvane" / "history" / (history_id_at(now_) + ".csv")));
  EXPECT_FALSE(current_->record().contains("report_png"));
  EXPECT_EQ(current_->record()["save_errors"], (Record{{"report", "报告图保存失败：找不到 Edge/Chrome"}}));
  EXPECT_FALSE(fs::exists(root_ / "ui" / "report.png"));
  EXPECT_THAT(read_file(log_path()), HasSubstr("auto report: ok=False msg=找不到 Edge/Chrome"));
}

TEST_F(Finalize, NewRunBeforeTheExportLeavesNoCsvButMakesTheImage) {
  auto ctx = context();
  const auto res = current_;
  {
    std::lock_guard g(lock_);
    current_.reset();  // a new run cleared the engine's result
  }
  finalize(*res, ctx);
  EXPECT_FALSE(res->record().contains("csv_path"));
  EXPECT_TRUE(res->record().contains("report_png"));
  EXPECT_THAT(read_file(log_path()), HasSubstr("auto csv: {'ok': False, 'error': '没有结果'}"));
}

TEST_F(Finalize, WithoutDesktopTheFilesGoHome) {
  fs::remove(home_ / "Desktop");
  auto ctx = context();
  finalize(*current_, ctx);
  const std::string id = current_->record()["hist_id"];
  EXPECT_TRUE(fs::exists(home_ / ("FPSReport_" + id + ".png")));
  EXPECT_TRUE(fs::exists(home_ / ("FPSReport_" + id + ".csv")));
}

TEST_F(Finalize, FailedCopyIntoHistoryStopsTheRest) {
  auto ctx = context();
  ASSERT_TRUE(history_->save(*current_, ctx.device));
  const fs::path hist = home_ / ".corvane" / "history";
  const std::string before = read_file(hist / (hid() + ".json"));
  fs::create_directories(hist / (hid() + ".png") / "blocked");  // the image cannot replace a folder
  now_ += 5;
  finalize(*current_, ctx);
  EXPECT_TRUE(current_->record().contains("report_png"));   // made before the failure
  EXPECT_FALSE(fs::exists(root_ / "ui" / "report.png"));
  EXPECT_EQ(read_file(hist / (hid() + ".json")), before);  // no second save
  EXPECT_THAT(read_file(log_path()), HasSubstr("history save failed: "));
  EXPECT_THAT(current_->record()["save_errors"]["history"].get<std::string>(), ::testing::StartsWith("历史记录保存失败："));
}

// The user deletes the run's entry while its image is being made: the finalization's save
// does not bring it back, nor its image.
TEST_F(Finalize, EntryDeletedMeanwhileStaysDeleted) {
  auto ctx = context();
  ASSERT_EQ(history_->save(*current_, ctx.device), hid());
  ctx.screenshot = [this](const fs::path& html, const fs::path& png) {
    EXPECT_EQ(history_->remove(hid()), (Record{{"ok", true}}));
    return shot(html, png);
  };
  finalize(*current_, ctx);
  EXPECT_EQ(history_->list(), Record::array());
  const fs::path hist = home_ / ".corvane" / "history";
  EXPECT_FALSE(fs::exists(hist / (hid() + ".json")));
  EXPECT_FALSE(fs::exists(hist / (hid() + ".png")));
  EXPECT_TRUE(current_->record().contains("report_png"));  // the Desktop image is there
}

// A history folder that cannot be made: the run claims no entry, each file that could not be
// written says so, and the report image still reaches the Desktop.
TEST_F(Finalize, UnwritableHistoryFolderIsToldBesideTheRun) {
  write_file(home_ / ".corvane", "");
  auto ctx = context();
  EXPECT_EQ(history_->save(*current_, ctx.device), std::nullopt);
  finalize(*current_, ctx);
  const Record rec = current_->record();
  EXPECT_FALSE(rec.contains("hist_id"));
  EXPECT_FALSE(rec.contains("csv_path"));
  EXPECT_EQ(rec["report_png"], path_text(home_ / "Desktop" / ("FPSReport_" + hid() + ".png")));
  ASSERT_TRUE(rec.contains("save_errors")) << rec;
  EXPECT_THAT(keys_of(rec["save_errors"]), ElementsAre("history", "csv"));
  EXPECT_THAT(rec["save_errors"]["csv"].get<std::string>(), ::testing::StartsWith("CSV 保存失败：写入失败："));
  EXPECT_TRUE(fs::exists(home_ / "Desktop" / ("FPSReport_" + hid() + ".png")));
}

TEST_F(Finalize, RenderReportAnswers) {
  auto ctx = context();
  EXPECT_EQ(render_report(nullptr, ctx, true), (Record{{"ok", false}, {"error", "没有结果"}}));

  const Record reply = render_report(current_, ctx, true);
  const std::string id = history_id_at(now_);  // no hist_id yet: the id of this moment
  EXPECT_EQ(reply, (Record{{"ok", true},
                           {"path", (home_ / "Desktop" / ("FPSReport_" + id + ".png")).string()},
                           {"url", "/report.png?v=1736818212"},
                           {"id", id}}));
  EXPECT_THAT(pages_.back(), HasSubstr("1% Low"));
  EXPECT_TRUE(fs::exists(root_ / "ui" / "report.png"));
  EXPECT_EQ(current_->record()["hist_id"], id);  // the history save of the same moment
  EXPECT_FALSE(current_->record().contains("report_png"));

  // Again within the same second: same url; a second later it differs; the page can drop the card.
  EXPECT_EQ(render_report(current_, ctx, false)["url"], "/report.png?v=1736818212");
  EXPECT_THAT(pages_.back(), Not(HasSubstr("1% Low")));
  ++now_;
  EXPECT_EQ(render_report(current_, ctx, true)["url"], "/report.png?v=1736818213");
  EXPECT_EQ(history_->list().size(), 1u);  // every save went to the entry of hist_id

  shot_ok_ = false;
  EXPECT_EQ(render_report(current_, ctx, true), (Record{{"ok", false}, {"error", "找不到 Edge/Chrome"}}));
  EXPECT_THAT(read_file(log_path()), HasSubstr("report screenshot: ok=False msg=找不到 Edge/Chrome path="));
}

TEST_F(Finalize, PageReportAndFinalizationNeverRunAtOnce) {
  auto ctx = context();
  ASSERT_TRUE(history_->save(*current_, ctx.device));
  std::atomic<bool> go{false};
  std::thread fin([&] {
    while (!go) std::this_thread::yield();
    finalize(*current_, ctx);
  });
  std::vector<std::thread> pages;
  for (int i = 0; i < 3; ++i)
    pages.emplace_back([&] {
      while (!go) std::this_thread::yield();
      EXPECT_EQ(render_report(current_, ctx, true)["ok"], true);
    });
  go = true;
  fin.join();
  for (auto& t : pages) t.join();
  EXPECT_EQ(pages_.size(), 4u);
  EXPECT_EQ(max_active_.load(), 1);
  EXPECT_EQ(history_->list().size(), 1u);
}

}  // namespace
}  // namespace corvane
