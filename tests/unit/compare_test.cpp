// Two history entries compared: figures with their differences and directions, what
// differs between the runs, the curves, and the console's table.
#include "app/results/compare.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/run_figures.h"
#include "fixture.h"
#include "scratch.h"

namespace corvane {
namespace {

Record golden_entry(const std::string& name) {
  return Record::parse(testing::read_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/golden/" + name +
                                          ".history.json"));
}

const Record& row_of(const Record& comparison, const std::string& key) {
  for (const auto& row : comparison.at("rows"))
    if (row.at("key") == key) return row;
  throw std::out_of_range(key);
}

TEST(Compare, FiguresCountFromAToBWithTheirDirection) {
  Record a = golden_entry("steady_120hz");
  Record b = a;
  b["id"] = "20250115_090000";
  b["stats"]["avg_fps"] = 110.0;      // lower frame rate: worse
  b["stats"]["app_jank"] = 0;          // unchanged
  b["stats"]["stutter_pct"] = 1.25;    // from 0: no percentage
  b["wall_s"] = 30.0;                  // length has no better side
  for (auto& row : b["metrics"]) row["power"] = row["power"].get<double>() / 2;  // half the power: better
  const Record c = compare_records(with_figures(a), with_figures(b));

  struct Case { const char* key; Record diff, pct, direction; };
  for (const auto& k : {Case{"avg_fps", -9.95, -8.3, "worse"}, Case{"app_jank", 0.0, nullptr, "same"},
                        Case{"stutter_pct", 1.25, nullptr, "worse"}, Case{"measured_s", -30.0, -50.0, nullptr}}) {
    const Record& row = row_of(c, k.key);
    EXPECT_EQ(row.at("diff"), k.diff) << k.key;
    EXPECT_EQ(row.at("diff_pct"), k.pct) << k.key;
    EXPECT_EQ(row.at("direction"), k.direction) << k.key;
  }
  const Record& power = row_of(c, "avg_power_w");
  EXPECT_LT(power.at("b").get<double>(), power.at("a").get<double>());
  EXPECT_EQ(power.at("direction"), "better");
  EXPECT_EQ(c.at("differences"), Record::array());
  EXPECT_EQ(c.at("a").at("id"), "20250114_013012");
  EXPECT_EQ(c.at("b").at("wall_s"), 30.0);
  // The curves overlay on run time: one point per second of the series and per metric row.
  EXPECT_EQ(c.at("series").at("a").at("fps").size(), a.at("series").size());
  EXPECT_EQ(c.at("series").at("b").at("power_w").size(), b.at("metrics").size());
}

// Runs of other phones, apps or sources compare too; what differs is named, and figures one
// run lacks (quick mode has no 1% Low) have no difference.
TEST(Compare, DifferentRunsNameTheirDifferences) {
  Record a = golden_entry("steady_120hz");
  Record b = golden_entry("quick_mode");
  b["device"]["model"] = "SM-S9110";
  const Record c = compare_records(with_figures(a), with_figures(b));
  EXPECT_EQ(c.at("differences"),
            Record({"手机不同：A 为 PJD110，B 为 SM-S9110", "应用不同：A 为 com.example.racer，B 为 com.example.reader",
                    "采集方式不同：A 为 latency，B 为 counter"}));
  EXPECT_EQ(row_of(c, "low_1pct_fps").at("b"), nullptr);
  EXPECT_EQ(row_of(c, "low_1pct_fps").at("direction"), nullptr);
  EXPECT_EQ(row_of(c, "model").at("direction"), "differs");
  EXPECT_EQ(row_of(c, "android").at("direction"), "same");
}

TEST(Compare, EntriesAreReadFromTheHistoryAndTheConsoleShowsTheTable) {
  testing::ScratchDir dir("corvane_compare_");
  const HistoryStore store(dir.path());
  Record b = golden_entry("steady_120hz");
  b["stats"]["avg_fps"] = 100.0;
  write_file_atomic(store.json_path("20250114_013012"), golden_entry("steady_120hz").dump());
  write_file_atomic(store.json_path("20250115_090000"), b.dump());

  EXPECT_EQ(compare_entries(store, "20250114_013012", "20250116_000000"),
            Record({{"ok", false}, {"error", "记录 20250116_000000 无法读取：记录不存在"}}));
  EXPECT_EQ(compare_entries(store, "../x", "20250114_013012").value("ok", true), false);

  const Record reply = compare_entries(store, "20250114_013012", "20250115_090000");
  ASSERT_EQ(reply.value("ok", false), true) << reply;
  const std::string text = comparison_text(reply.at("data"));
  EXPECT_NE(text.find("A 20250114_013012（PJD110 · com.example.racer · 2025-01-14 09:29:05）"), std::string::npos) << text;
  EXPECT_NE(text.find("B 20250115_090000（"), std::string::npos) << text;
  EXPECT_NE(text.find("平均帧率 fps    119.95      100.00      -19.95（-16.6%） 更差"), std::string::npos) << text;
  EXPECT_NE(text.find("卡顿 次"), std::string::npos) << text;
  EXPECT_EQ(text.find("注意："), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane
